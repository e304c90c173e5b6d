// The relay list of SMTPServer; see relay_list.h.
#include "settings/relay_list.h"

#include <algorithm>

namespace vorna {

namespace {

constexpr uint32_t kLargestPort = 65535;

// Any run of blanks, tabs and commas separates two entries, so "a.example, b.example" and
// "a.example,,b.example" both give two entries.
bool IsListSeparator(char c) {
    return c == ' ' || c == ',' || c == '\t';
}

// port is written only on success, so a refused port leaves the caller's default in place; at most
// five digits keeps value below 100000, far from uint32_t overflow, and "0", "+25" or "65536" are
// refused.
bool ParsePort(std::string_view digits, uint32_t& port) {
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > kLargestPort) return false;
    port = value;
    return true;
}

// One entry: "host", "host:port", "[literal]", "[literal]:port", or a bare IPv6 address.
bool ParseEntry(std::string_view entry, uint32_t defaultPort, RelayEntry& relay) {
    relay.port = defaultPort;
    size_t colon = std::string_view::npos;
    // front() needs a non-empty entry, which ParseRelayList ensures by never passing a zero-length
    // slice.
    if (entry.front() == '[') {
        size_t close = entry.find(']');
        if (close == std::string_view::npos) return false;
        // After the closing bracket only ":port" may follow: "[::1]:587" gives host "[::1]" and
        // port 587, while "[::1]x" fails.
        if (close + 1 < entry.size()) {
            if (entry[close + 1] != ':') return false;
            colon = close + 1;
        }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        colon = entry.find(':');
    }
    relay.host = std::string(entry.substr(0, colon));
    if (relay.host.empty()) return false;
    return colon == std::string_view::npos || ParsePort(entry.substr(colon + 1), relay.port);
}

}  // namespace

bool ParseRelayList(std::string_view text, uint32_t defaultPort, std::vector<RelayEntry>& relays,
                    std::string* bad) {
    relays.clear();
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsListSeparator(text[at])) ++at;
        size_t end = at;
        while (end < text.size() && !IsListSeparator(text[end])) ++end;
        if (end == at) break;
        std::string_view entry = text.substr(at, end - at);
        RelayEntry relay;
        if (!ParseEntry(entry, defaultPort, relay)) {
            if (bad) *bad = std::string(entry);
            return false;
        }
        relays.push_back(std::move(relay));
        at = end;
    }
    return true;
}

std::string RelayText(const RelayEntry& relay) {
    return relay.host + ":" + std::to_string(relay.port);
}

}  // namespace vorna
