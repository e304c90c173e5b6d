// libFuzzer target for the companion's forward-file header reader: any bytes must parse
// without a read outside them; what is accepted has only usable addresses and header
// blocks, stays within its bounds and is written back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/forward_file.h"
#include "text/address_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so that the sanitizer sees any read past the end.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    vorna::ForwardHeader header;
    std::string problem;
    if (!vorna::ParseForwardHeader(bytes, header, problem)) {
        if (problem.empty() || !header.recipients.empty()) __builtin_trap();
        return 0;
    }
    if (header.messageOffset > size || header.recipients.empty() ||
        header.recipients.size() > vorna::kForwardRecipientCount)
        __builtin_trap();
    if (header.sender != "<>" && !vorna::IsAcceptableAddress(header.sender)) __builtin_trap();
    for (const std::string& r : header.recipients)
        if (!vorna::IsAcceptableAddress(r)) __builtin_trap();
    // A block per recipient or none; each of header fields alone and within its bound.
    if (!header.blocks.empty() && header.blocks.size() != header.recipients.size())
        __builtin_trap();
    for (const std::string& block : header.blocks)
        if (block.size() > vorna::kForwardBlockLimit || !vorna::IsHeaderBlock(block))
            __builtin_trap();
    std::string again = vorna::ForwardHeaderBytes(header.sender, header.recipients, header.blocks);
    if (std::string_view(bytes).substr(0, header.messageOffset) != again) __builtin_trap();
    return 0;
}
