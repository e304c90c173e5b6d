// The reduced form in which a message is kept in a list's archive: its From, Date and
// Subject fields, an empty line, then the body (quoted-printable bodies decoded).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/line_reader.h"
#include "text/encoded_words.h"  // DecodeQuotedPrintableLine

namespace vorna {

inline constexpr size_t kArchiveLineLimit = 1024;  // a body line is cut here

// Writes the reduced form of the message into the output. False on a read failure of the
// message or a failed write; problem then says which.
[[nodiscard]] bool WriteReducedMessage(ByteSource& message, FileHandle& output,
                                       std::string& problem);

}  // namespace vorna
