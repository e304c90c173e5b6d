// Internet addresses of either family, as the transport connects to them: IPv4 and IPv6
// in network byte order, the text forms of configuration and log, and address literals
// ("[192.0.2.7]", "[::1]", "[IPv6:2001:db8::1]").
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

struct sockaddr_storage;

namespace vorna {

struct IpAddress {
    enum class Family : uint8_t { kNone, kV4, kV6 };
    Family family = Family::kNone;
    std::array<uint8_t, 16> bytes{};  // network order; IPv4 in the first four

    static IpAddress V4(uint32_t networkOrder);
    static IpAddress V6(const uint8_t* sixteenBytes);
    bool IsNone() const { return family == Family::kNone; }
    bool IsV6() const { return family == Family::kV6; }
    uint32_t V4NetworkOrder() const;  // 0 unless IPv4
    auto operator<=>(const IpAddress&) const = default;
};

// True if name is an address literal: IPv4 digit groups joined by single dots (in any
// number and size, as inet_addr reads them), or, in brackets only, an IPv6 address with
// or without the "IPv6:" tag. A literal loses its brackets and its tag.
bool IsAddressLiteral(std::string& name);
// The address of a literal IsAddressLiteral accepted (brackets gone). IPv4 groups that
// make no address give 255.255.255.255, to which nothing connects.
IpAddress LiteralAddress(const std::string& literal);
// "127.0.0.1" or "[127.0.0.1]"; "::1" or "[::1]"; "[none]" for none.
std::string AddressToText(const IpAddress& address, bool brackets);

// Fills out with the address and port (network order inside) for connect and
// getnameinfo; the length of what was filled, 0 for none.
unsigned ToSocketAddress(const IpAddress& address, uint16_t port, sockaddr_storage& out);

}  // namespace vorna
