// The SMTP relays of SMTPServer: one or more entries separated by blanks or commas, each a
// host name, a mail domain or an address literal, optionally followed by ":port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

struct RelayEntry {
    std::string host;  // as written: a name, "[192.0.2.7]", "[::1]", "[IPv6:2001:db8::1]"
    uint32_t port = 25;
};

// The entries in order; an entry without a port gets defaultPort. A bare IPv6 address
// (more than one colon, no brackets) is a host without a port. False, with the entry in
// *bad, when an entry's port is not a number from 1 to 65535 or an entry is empty
// ("host:", ":25"); the entries before it are kept.
[[nodiscard]] bool ParseRelayList(std::string_view text, uint32_t defaultPort,
                                  std::vector<RelayEntry>& relays, std::string* bad = nullptr);

// "host:port" of an entry, as the log names it.
std::string RelayText(const RelayEntry& relay);

}  // namespace vorna
