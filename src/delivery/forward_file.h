// The forward files the list daemon drops into the forward directory: "V000", five zero
// bytes, a sender flag, the envelope sender, "(", the recipients joined by ",", ")" and
// then the message itself. The hand-off writes them and vorna-companion reads them, both
// through this module alone. Read as untrusted input: every field is bounded and checked.
// A file whose recipients each have header fields of their own (a keyed link) begins
// "V001" instead, and after the ")" holds one block per recipient, in their order: its
// length in decimal digits, ":", and the header fields (each ending CR LF) that go before
// the message for that recipient alone. Files without blocks stay "V000".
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
// A file with blocks holds at most this many recipients, each block at most this long, so
// that its header with the blocks still fits the limit.
inline constexpr size_t kForwardBlockRecipientCount = 200;
inline constexpr size_t kForwardBlockLimit = 8192;
static_assert(kForwardFixedHeader + kForwardSenderLimit + 2 +
                  kForwardBlockRecipientCount *
                      (kForwardRecipientLimit + 1 + kForwardBlockLimit + 5) <=
              kForwardHeaderLimit);

struct ForwardHeader {
    std::string sender;  // "<>" for the null sender
    std::vector<std::string> recipients;
    std::vector<std::string> blocks;  // by recipient; empty in a "V000" file
    size_t messageOffset = 0;  // where the message starts in the file
};

// The block is header fields only: lines ending CR LF, none empty, the first no
// continuation, no control byte but a tab; nothing that could end the header early.
bool IsHeaderBlock(std::string_view block);

// Parses the start of a forward file (up to kForwardHeaderLimit bytes of it). False with
// the reason in problem when the layout is broken or a field fails its check; *truncated
// (when given) then tells a header that may be whole in more of the file's bytes.
[[nodiscard]] bool ParseForwardHeader(std::string_view bytes, ForwardHeader& header,
                                      std::string& problem, bool* truncated = nullptr);

// The header bytes for sender and recipients (the inverse of ParseForwardHeader); with
// blocks (one per recipient) a "V001" header.
std::string ForwardHeaderBytes(std::string_view sender, const std::vector<std::string>& recipients,
                               const std::vector<std::string>& blocks = {});

}  // namespace vorna
