// The companion's own keys, read through the key table: its relay, message size, sessions
// and give-up age, the daemon's values where its own are missing, and nothing asked for
// that the table does not know.
#include "companion/companion_settings.h"

#include <gtest/gtest.h>

#include <ostream>

#include "config/key_reader.h"
#include "support/test_support.h"

namespace vorna {
namespace {

// One parameter row: the $SYS key lines to write and the settings expected back.
struct CompanionCase {
    const char* keys;  // lines of "$SYS"
    const char* relayHost;
    uint32_t relayPort;
    uint64_t maxMessageBytes;
    uint32_t connections;
    uint32_t giveUpDays;
    // Each case expects at most one note.
    const char* note;  // part of the one note; "" for none
};
// Names a case by its key lines in test output, "(no keys)" for the empty one.
void PrintTo(const CompanionCase& c, std::ostream* os) {
    *os << (c.keys[0] == '\0' ? "(no keys)" : c.keys);
}

class CompanionKeys : public ::testing::TestWithParam<CompanionCase> {};
TEST_P(CompanionKeys, AreReadThroughTheKeyTable) {
    const CompanionCase& c = GetParam();
    test::TempDir dir;
    // Every case's store has the LocalPilcor line; the case's keys follow it inside the $SYS
    // section.
    test::WriteFile(dir / "VORNA.TNI",
                    std::string("[$SYS]\r\n   LocalPilcor=(1)1\r\n") + c.keys + "[/$SYS]\r\n");
    bool opened = false;
    // opened tells whether the store could be read at all; it must be true in every case.
    CompanionSettings s = ReadCompanionSettings(dir / "VORNA.TNI", true, dir.Path(), opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(s.relayHost, c.relayHost);
    EXPECT_EQ(s.relayPort, c.relayPort);
    EXPECT_EQ(s.maxMessageBytes, c.maxMessageBytes);
    EXPECT_EQ(s.connections, c.connections);
    EXPECT_EQ(s.giveUpDays, c.giveUpDays);
    if (c.note[0] == '\0') {
        EXPECT_TRUE(s.notes.empty());
    } else {
        ASSERT_EQ(s.notes.size(), 1u);
        EXPECT_NE(s.notes[0].find(c.note), std::string::npos) << s.notes[0];
    }
    // Any key name read during the call that the key table does not hold fails the test.
    for (const std::string& name : KeyNamesOutsideTheTable())
        ADD_FAILURE() << "read but not in the key table: " << name;
}
// Missing keys give the defaults. SMTPConnections and MaxQueueDays fill connections and give-up
// days when the companion's own keys are missing, and CompanionGiveUpDays=0 counts as missing, so
// 9 is used. CompanionMaxMessageSize=0 keeps the default. CompanionConnections=65 is above 64, so
// it falls to 4 with a note and not to SMTPConnections's 7. Port 0 is refused, so the default
// relay is kept while the valid size 20000 in the same case still applies.
INSTANTIATE_TEST_SUITE_P(
    Keys, CompanionKeys,
    ::testing::Values(
        CompanionCase{"", "[127.0.0.1]", 25, 52428800, 4, 5, ""},
        CompanionCase{"   SMTPConnections=7\r\n   MaxQueueDays=9\r\n   CompanionGiveUpDays=0\r\n",
                      "[127.0.0.1]", 25, 52428800, 7, 9, ""},
        CompanionCase{"   CompanionRelay=relay.example.org:2525\r\n"
                      "   CompanionMaxMessageSize=0\r\n   CompanionConnections=64\r\n",
                      "relay.example.org", 2525, 52428800, 64, 5, ""},
        CompanionCase{"   SMTPConnections=7\r\n   CompanionConnections=65\r\n", "[127.0.0.1]", 25,
                      52428800, 4, 5, "CompanionConnections 65 is out of range (1 to 64); 4"},
        CompanionCase{"   CompanionRelay=relay:0\r\n   CompanionMaxMessageSize=20000\r\n",
                      "[127.0.0.1]", 25, 20000, 4, 5, "CompanionRelay relay:0 is not host"}));

}  // namespace
}  // namespace vorna
