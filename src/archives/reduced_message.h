// The reduced form in which a message is kept in a list's archive: its From, Date and
// Subject fields, an empty line, then the body (quoted-printable bodies decoded).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/line_reader.h"

namespace vorna {

inline constexpr size_t kArchiveLineLimit = 1024;  // a body line is cut here

// One body line of a quoted-printable message decoded: trailing blanks removed, "=XX"
// (hexadecimal, either case) made the byte, any other "=" kept. softBreak tells that the
// line ended in "=", which is removed: the next line continues this one.
std::string DecodeQuotedPrintableLine(std::string_view line, bool& softBreak);

// Writes the reduced form of the message into the output. False on a read failure of the
// message or a failed write; problem then says which.
[[nodiscard]] bool WriteReducedMessage(ByteSource& message, FileHandle& output,
                                       std::string& problem);

}  // namespace vorna
