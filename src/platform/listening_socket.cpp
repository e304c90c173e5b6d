/*
 * Turns "ADDRESS:PORT" text into a checked literal address and port, opens a listening TCP socket
 * on it, and reads back the bound port and a peer's address as text. ParseListenAddress checks the
 * text once. OpenListeningSocket runs inet_pton again to choose the family and fill the socket
 * address, so an address built by hand gets the same check.
 */
#include "platform/listening_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/files.h"

namespace vorna {

bool ParseListenAddress(std::string_view text, ListenAddress& address, std::string& problem) {
    // rfind takes the last colon, so "[::1]:8080" splits into "[::1]" and "8080"; an unbracketed
    // "::1:8080" keeps colons in its host and is refused below.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        problem = "no port (ADDRESS:PORT)";
        return false;
    }
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) {
        problem = "an IPv6 address goes in brackets: [::1]:8080";
        return false;
    }
    // An empty host, as in ":8080", means the IPv4 loopback.
    if (host.empty()) host = "127.0.0.1";
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // A trailing byte leaves end short of the port's end, so "80x" fails; "70000" parses but fails
    // the bound. Port 0 passes and lets the system choose.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
        problem = "the port is no number from 0 to 65535";
        return false;
    }
    in6_addr v6{};
    in_addr v4{};
    std::string hostText(host);
    // Only literals pass, since names are never resolved; IPv4 is tried first.
    if (inet_pton(AF_INET, hostText.c_str(), &v4) != 1 &&
        inet_pton(AF_INET6, hostText.c_str(), &v6) != 1) {
        problem = "\"" + hostText + "\" is no IP address";
        return false;
    }
    address.host = hostText;
    address.port = static_cast<uint16_t>(value);
    return true;
}

UniqueFd OpenListeningSocket(const ListenAddress& address, std::string& problem) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    // Both views alias one storage; only the one matching the family is filled, and its size
    // becomes length.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        length = sizeof(sockaddr_in6);
    } else {
        problem = "\"" + address.host + "\" is no IP address";
        return UniqueFd();
    }
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        problem = "no socket: " + LastSystemErrorText();
        return UniqueFd();
    }
    int on = 1;
    (void)setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With IPV6_V6ONLY an IPv6 socket takes no IPv4-mapped connections, so "::" listens on IPv6
    // alone.
    if (family == AF_INET6) (void)setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        problem = "cannot listen on " + address.host + " port " + std::to_string(address.port) +
                  ": " + LastSystemErrorText();
        return UniqueFd();
    }
    // 128 is the backlog of pending connections.
    if (listen(fd.Get(), 128) != 0) {
        problem = "listen failed: " + LastSystemErrorText();
        return UniqueFd();
    }
    return fd;
}

uint16_t ListeningPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // getsockname gives the port the kernel bound, so after port 0 it returns the chosen one.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

std::string PeerAddressText(const void* socketAddress) {
    if (socketAddress == nullptr) return {};
    const auto* any = static_cast<const sockaddr*>(socketAddress);
    char text[INET6_ADDRSTRLEN] = {};
    if (any->sa_family == AF_INET) {
        const auto* v4 = static_cast<const sockaddr_in*>(socketAddress);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return {};
    } else if (any->sa_family == AF_INET6) {
        const auto* v6 = static_cast<const sockaddr_in6*>(socketAddress);
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return {};
    } else {
        return {};
    }
    return text;
}

bool IsLoopbackText(std::string_view address) {
    if (address == "::1") return true;
    if (address.substr(0, 7) == "::ffff:") address.remove_prefix(7);
    in_addr v4{};
    std::string text(address);
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
    return (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace vorna
