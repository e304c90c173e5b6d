// A TCP socket listening on one address, for a server that runs its own accept loop (the
// web server hands it to its HTTP library), and the text of a peer's address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace vorna {

struct ListenAddress {
    std::string host;  // an IPv4 or IPv6 literal, without brackets
    uint16_t port = 0;
};

// "ADDRESS:PORT", "[IPV6]:PORT" or ":PORT" (127.0.0.1). Names are not resolved: a server
// says exactly where it listens. False with the reason when the text is no such address.
[[nodiscard]] bool ParseListenAddress(std::string_view text, ListenAddress& address,
                                      std::string& problem);

// Binds (with SO_REUSEADDR) and listens; closed on exec. Empty, with the reason, on failure.
UniqueFd OpenListeningSocket(const ListenAddress& address, std::string& problem);

// The port the socket was given (for port 0); 0 when it cannot be read.
uint16_t ListeningPort(int fd);

// A peer's address (a struct sockaddr of family AF_INET or AF_INET6) as text without the
// port; "" for another family or none.
std::string PeerAddressText(const void* socketAddress);

// The address is 127.0.0.0/8 or ::1 (or ::ffff:127.x.y.z).
bool IsLoopbackText(std::string_view address);

}  // namespace vorna
