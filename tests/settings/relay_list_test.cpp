// The relay list of SMTPServer: entries, ports, separators and what is refused.
#include "settings/relay_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vorna {
namespace {

// One input with its expected result: whether parsing succeeds, the relays kept as RelayText shows
// them, and the text reported as bad.
struct RelayCase {
    const char* text;
    bool ok;
    std::vector<std::string> relays;  // RelayText of each, with the default port 25
    const char* bad = "";
};

// Failing cases are named by their input text instead of their raw bytes.
void PrintTo(const RelayCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class RelayList : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayList, Parses) {
    const RelayCase& c = GetParam();
    std::vector<RelayEntry> relays;
    std::string bad;
    // 25 is the port given to entries that name none.
    EXPECT_EQ(ParseRelayList(c.text, 25, relays, &bad), c.ok);
    std::vector<std::string> shown;
    for (const RelayEntry& relay : relays) shown.push_back(RelayText(relay));
    EXPECT_EQ(shown, c.relays);
    EXPECT_EQ(bad, c.bad);
}

// Entries are split on spaces or commas. A bracketed address may take a port after "]", but a bare
// IPv6 address may not, so its last group stays in the host. Port 0, ports over 65535, an empty
// port or host, an unclosed bracket and text after "]" are refused, and the entries before the
// refused one are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayList,
    ::testing::Values(
        RelayCase{"[127.0.0.1]", true, {"[127.0.0.1]:25"}},
        RelayCase{"smtp.example.org:587", true, {"smtp.example.org:587"}},
        RelayCase{" a.example  b.example:2525 ", true, {"a.example:25", "b.example:2525"}},
        RelayCase{"[::1]:26,[127.0.0.1], mx.example",
                  true,
                  {"[::1]:26", "[127.0.0.1]:25", "mx.example:25"}},
        RelayCase{"[IPv6:2001:db8::1]", true, {"[IPv6:2001:db8::1]:25"}},
        RelayCase{"2001:db8::1", true, {"2001:db8::1:25"}},  // bare IPv6: no port in it
        RelayCase{"", true, {}}, RelayCase{"a.example host:0", false, {"a.example:25"}, "host:0"},
        RelayCase{"host:70000", false, {}, "host:70000"}, RelayCase{"host:", false, {}, "host:"},
        RelayCase{":25", false, {}, ":25"}, RelayCase{"[::1", false, {}, "[::1"},
        RelayCase{"[::1]x", false, {}, "[::1]x"}));

}  // namespace
}  // namespace vorna
