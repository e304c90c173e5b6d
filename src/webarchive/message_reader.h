// One mail message read through GMime: its header fields decoded (RFC 2047), its text parts
// into UTF-8 and its other leaf parts listed. Work on hostile input is bounded: the size
// read, the depth of nested parts and their number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webarchive/web_archive.h"

namespace vorna {

// Past these a message is read no further: what was read so far is shown.
inline constexpr size_t kMaxMessageBytes = 64u << 20;
inline constexpr uint32_t kMaxPartDepth = 32;
inline constexpr uint32_t kMaxParts = 500;

struct DecodedMessage {
    std::string messageId;                // no brackets; empty when none
    std::string inReplyTo;                // the first message ID of In-Reply-To
    std::vector<std::string> references;  // References, oldest first
    std::string subject;
    std::string fromName;
    std::string fromAddress;
    int64_t date = 0;  // seconds since the epoch
    bool hasDate = false;
    std::vector<std::pair<std::string, std::string>> headers;  // as MessageView::headers
    std::vector<std::string> textParts;
    std::vector<PartSummary> attachments;
};

// Reads the whole message; false (with problem) only when it cannot be read as mail at all.
bool DecodeMessage(std::string_view raw, DecodedMessage& message, std::string& problem);

// The attachment of that index (as DecodeMessage lists it), decoded.
std::optional<Attachment> DecodeAttachment(std::string_view raw, uint32_t index);

// Bytes in the charset (a MIME name; empty or unknown: UTF-8 when they are valid UTF-8,
// else windows-1252) as UTF-8; bytes that do not convert become U+FFFD.
std::string ConvertToUtf8(std::string_view bytes, std::string_view charset);

// Any text as valid UTF-8: invalid sequences become U+FFFD.
std::string ValidUtf8(std::string_view text);

// An HTML text as plain text: tags dropped, script and style contents dropped, entities
// decoded, block ends as line ends. Input and output are UTF-8.
std::string HtmlToText(std::string_view html);

}  // namespace vorna
