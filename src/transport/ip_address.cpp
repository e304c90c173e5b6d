// Addresses of either family; see ip_address.h.
#include "transport/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

#include "platform/conversions.h"

namespace vorna {

namespace {

constexpr std::string_view kIpv6Tag = "IPv6:";

bool IsIpv4Literal(std::string_view text) {
    size_t at = 0;
    for (;;) {
        size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // An empty digit run: the text starts with a dot, has two in a row, ends in one, or holds
        // some other character.
        if (at == digits) return false;
        if (at < text.size() && text[at] == '.') {
            ++at;
            continue;
        }
        break;
    }
    return at == text.size();
}

bool ParseIpv6(const std::string& text, uint8_t (&bytes)[16]) {
    in6_addr parsed{};
    // inet_pton returns 1 only for a whole valid IPv6 text, and gives its 16 bytes in network
    // order.
    if (inet_pton(AF_INET6, text.c_str(), &parsed) != 1) return false;
    std::memcpy(bytes, &parsed, sizeof bytes);
    return true;
}

}  // namespace

IpAddress IpAddress::V4(uint32_t networkOrder) {
    IpAddress address;
    address.family = Family::kV4;
    // The value's bytes are copied as they lie in memory, so an address already in network order
    // keeps that order in the first four bytes.
    std::memcpy(address.bytes.data(), &networkOrder, sizeof networkOrder);
    return address;
}

IpAddress IpAddress::V6(const uint8_t* sixteenBytes) {
    IpAddress address;
    address.family = Family::kV6;
    std::memcpy(address.bytes.data(), sixteenBytes, address.bytes.size());
    return address;
}

uint32_t IpAddress::V4NetworkOrder() const {
    uint32_t value = 0;
    if (family == Family::kV4) std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

bool IsAddressLiteral(std::string& name) {
    std::string_view text(name.c_str());  // the text ends at its first NUL
    // A single character cannot be bracketed, so "[" alone is never read as an empty literal.
    bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    std::string_view inner = bracketed ? text.substr(1, text.size() - 2) : text;
    if (IsIpv4Literal(inner)) {
        name = std::string(inner);
        return true;
    }
    if (!bracketed) return false;
    // The tag matches in any case: "[ipv6:::1]" is left as "::1".
    if (inner.size() >= kIpv6Tag.size() && EqualsNoCase(inner.substr(0, kIpv6Tag.size()), kIpv6Tag))
        inner.remove_prefix(kIpv6Tag.size());
    std::string candidate(inner);
    uint8_t bytes[16];
    // Bracketed texts without a colon never reach the parser; name changes only on success.
    if (inner.find(':') == std::string_view::npos || !ParseIpv6(candidate, bytes)) return false;
    name = candidate;
    return true;
}

IpAddress LiteralAddress(const std::string& literal) {
    uint8_t bytes[16];
    if (literal.find(':') != std::string::npos)
        return ParseIpv6(literal, bytes) ? IpAddress::V6(bytes) : IpAddress{};
    return IpAddress::V4(inet_addr(literal.c_str()));
}

std::string AddressToText(const IpAddress& address, bool brackets) {
    std::string text;
    if (address.family == IpAddress::Family::kV6) {
        // Zero-filled, so a failed inet_ntop leaves an empty text.
        char buffer[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, address.bytes.data(), buffer, sizeof buffer);
        text = buffer;
    } else if (address.family == IpAddress::Family::kV4) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0) text += '.';
            AppendDecimal(address.bytes[i], text);
        }
    } else {
        text = "none";
    }
    return brackets ? "[" + text + "]" : text;
}

unsigned ToSocketAddress(const IpAddress& address, uint16_t port, sockaddr_storage& out) {
    // Zeroed so the fields set nowhere here, such as the IPv6 flow and scope identifiers, are 0.
    out = sockaddr_storage{};
    if (address.family == IpAddress::Family::kV4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    if (address.family == IpAddress::Family::kV6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

}  // namespace vorna
