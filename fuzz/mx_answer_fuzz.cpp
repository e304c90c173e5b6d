// libFuzzer target for the DNS answer parsers (MX, address, TXT): any bytes must parse
// without a read outside them, and what comes out must be sorted, bounded and free of raw
// control bytes in names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so that the sanitizer sees any read past the end.
    std::vector<uint8_t> answer(data, data + size);
    bool ok = false;
    std::vector<vorna::MXHost> hosts = vorna::ParseMXAnswer(answer.data(), answer.size(), ok);
    // Every MX record takes at least 13 bytes beyond the 12 of the header.
    if (size < 12 && (!hosts.empty() || ok)) __builtin_trap();
    if (hosts.size() > size / 13) __builtin_trap();
    if (size >= vorna::kMXAnswerCapacity && !hosts.empty()) __builtin_trap();
    for (size_t i = 0; i < hosts.size(); ++i) {
        const vorna::MXHost& host = hosts[i];
        if (i > 0 && hosts[i - 1].preference > host.preference) __builtin_trap();
        if (host.hostName.size() > vorna::kHostNameCapacity) __builtin_trap();
        for (char c : host.hostName)
            if (static_cast<uint8_t>(c) < 0x21 || static_cast<uint8_t>(c) > 0x7E) __builtin_trap();
    }
    std::vector<vorna::IpAddress> addresses = vorna::ParseAddressAnswer(answer.data(), size, ok);
    if (addresses.size() > vorna::kAddressesPerHost) __builtin_trap();
    for (const vorna::IpAddress& address : addresses)
        if (address.IsNone()) __builtin_trap();
    size_t textBytes = 0;
    for (const std::string& text : vorna::ParseTXTAnswer(answer.data(), size, ok))
        textBytes += text.size();
    if (textBytes > size) __builtin_trap();
    return 0;
}
