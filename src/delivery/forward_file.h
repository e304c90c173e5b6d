// The forward files the list daemon drops into the forward directory: "V000", five zero
// bytes, a sender flag, the envelope sender, "(", the recipients joined by ",", ")" and
// then the message itself. The hand-off writes them and vorna-companion reads them, both
// through this module alone. Read as untrusted input: every field is bounded and checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

inline constexpr size_t kForwardFixedHeader = 10;      // "V000", five zero bytes, the flag
inline constexpr size_t kForwardSenderLimit = 256;     // envelope sender characters
inline constexpr size_t kForwardRecipientLimit = 256;  // characters of one recipient
inline constexpr size_t kForwardRecipientCount = 10000;
// The header is read in one piece: the recipient list of any accepted file fits in it.
inline constexpr size_t kForwardHeaderLimit = kForwardFixedHeader + kForwardSenderLimit + 2 +
                                              kForwardRecipientCount * (kForwardRecipientLimit + 1);

struct ForwardHeader {
    std::string sender;  // "<>" for the null sender
    std::vector<std::string> recipients;
    size_t messageOffset = 0;  // where the message starts in the file
};

// Parses the start of a forward file (up to kForwardHeaderLimit bytes of it). False with
// the reason in problem when the layout is broken or a field fails its check.
[[nodiscard]] bool ParseForwardHeader(std::string_view bytes, ForwardHeader& header,
                                      std::string& problem);

// The header bytes for sender and recipients (the inverse of ParseForwardHeader).
std::string ForwardHeaderBytes(std::string_view sender, const std::vector<std::string>& recipients);

}  // namespace vorna
