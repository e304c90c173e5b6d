// The key catalogue: misspelt names find their nearest key, stored values of the wrong
// width or out of range are named, and an operator's value text becomes the right bytes.
#include "config/key_catalogue.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/test_support.h"

namespace vorna {
namespace {

// Which table to search (system keys when global, list keys otherwise), the name as typed, and the
// expected nearest name, empty when none is close.
struct NearCase {
    bool global;
    const char* typed;
    const char* nearest;
};
// gtest prints a failing case by its typed name.
void PrintTo(const NearCase& c, std::ostream* os) {
    *os << c.typed;
}

class NearestNames : public ::testing::TestWithParam<NearCase> {};
TEST_P(NearestNames, AreFound) {
    const NearCase& c = GetParam();
    // The cases cover an extra letter, swapped letters and a case difference ("Interval" finds
    // "interval"); "colour" and "xyz" find nothing.
    EXPECT_EQ(NearestKeyName(c.global ? SystemKeys() : ListKeys(), c.typed), c.nearest);
}
INSTANTIATE_TEST_SUITE_P(
    Keys, NearestNames,
    ::testing::Values(NearCase{false, "intervall", "interval"},
                      NearCase{false, "Add2369Headres", "Add2369Headers"},
                      NearCase{false, "Interval", "interval"}, NearCase{false, "nonsub", "Nonsub"},
                      NearCase{true, "AdminCheckIntervall", "AdminCheckInterval"},
                      NearCase{true, "SMTPPort", "SMTPport"}, NearCase{false, "colour", ""},
                      NearCase{true, "xyz", ""}));

// A key, its raw stored bytes, and text the problem report must contain.
struct ValueCase {
    const char* key;
    std::string stored;
    const char* problem;  // part of the problem text; "" when the value is fine
};
// The stored bytes may be unprintable, so only their count is printed.
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.key << " (" << c.stored.size() << " bytes)";
}

class StoredValues : public ::testing::TestWithParam<ValueCase> {};
TEST_P(StoredValues, AreJudged) {
    const ValueCase& c = GetParam();
    // The list table is searched first, then the system table, so one suite covers keys of both; a
    // name in neither fails the assertion.
    const KeyInfo* key = FindKey(ListKeys(), c.key);
    if (key == nullptr) key = FindKey(SystemKeys(), c.key);
    ASSERT_NE(key, nullptr);
    std::string problem = CheckStoredValue(*key, c.stored);
    if (*c.problem == '\0') {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}
// Nonsub takes one byte from 0 to 3, so 7 and a four-byte value are named; AdminCheckInterval
// needs four bytes of at least 1, so 0x3C (60) passes and zero or text fail; SMTPport bytes 00 00
// 01 00 read little-endian are 65536, one past 65535; 33 characters are too long for Abbreviation.
INSTANTIATE_TEST_SUITE_P(
    Keys, StoredValues,
    ::testing::Values(ValueCase{"Nonsub", std::string("\x07", 1), "holds 7, outside 0 to 3"},
                      ValueCase{"Nonsub", std::string("\x02", 1), ""},
                      ValueCase{"Nonsub", std::string("\x02\0\0\0", 4), "holds 4 byte(s)"},
                      ValueCase{"AdminCheckInterval", "sixty", "holds the text \"sixty\""},
                      ValueCase{"AdminCheckInterval", std::string("\x3C\0\0\0", 4), ""},
                      ValueCase{"AdminCheckInterval", std::string("\0\0\0\0", 4), "outside 1 to"},
                      ValueCase{"IsModerated", std::string("\x02", 1), "outside 0 to 1"},
                      ValueCase{"Abbreviation", std::string(33, 'a'), "33 characters long"},
                      ValueCase{"Abbreviation", "demo", ""},
                      ValueCase{"SMTPport", std::string("\x00\x00\x01\x00", 4),
                                "outside 1 to 65535"}));

// Texts become bytes of the key's width: "300" is 0x12C, stored little-endian as 2C 01 00 00,
// while Nonsub and IsModerated take one byte; refused are out-of-range, negative, non-digit, a
// line break, and Members.
TEST(KeyCatalogue, ValueTextsBecomeBytesOrAreRefused) {
    struct Case {
        const char* key;
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"Nonsub", "1", true, std::string("\x01", 1)},
        {"Nonsub", "7", false, ""},
        {"interval", "300", true, std::string("\x2C\x01\0\0", 4)},
        {"interval", "sixty", false, ""},
        {"interval", "-5", false, ""},
        {"interval", "99999999999", false, ""},
        {"IsModerated", "1", true, std::string("\x01", 1)},
        {"IsModerated", "yes", false, ""},
        {"Abbreviation", "demo", true, "demo"},
        {"Abbreviation", "line\nbreak", false, ""},
        {"Members", "a@b", false, ""},
    };
    // Only list keys are used; "99999999999" is above 4294967295 and is refused.
    for (const Case& c : cases) {
        const KeyInfo* key = FindKey(ListKeys(), c.key);
        ASSERT_NE(key, nullptr) << c.key;
        std::string bytes, reason;
        // On refusal only a non-empty reason is required; the bytes are not checked.
        EXPECT_EQ(EncodeKeyValue(*key, c.text, bytes, reason), c.ok) << c.key << "=" << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.key;
        } else {
            EXPECT_FALSE(reason.empty()) << c.key;
        }
    }
}

TEST(KeyCatalogue, AStoreIsCheckedKeyByKey) {
    test::TempDir dir;
    test::WriteFile(
        dir / "VORNA.TNI",
        "[$SYS]\r\n   SMTPPort=25\r\n   BatchLimit=50\r\n   SMTPTLS=required\r\n"
        "   CompanionRelay=[127.0.0.1]:2525\r\n[/$SYS]\r\n"
        "[demo]\r\n   intervall=5\r\n   Nonsub=(1)7\r\n   Abbreviation=demo\r\n[/demo]\r\n");
    ConfigHandle store = ConfigOpen(dir / "VORNA.TNI", true);
    ASSERT_TRUE(store);
    // The keys of TLS and of vorna-companion are known, not "ignored".
    std::vector<KeyProblem> global = CheckApplicationKeys(store, "$SYS");
    ASSERT_EQ(global.size(), 1u);
    EXPECT_EQ(global[0].key, "SMTPPort");
    EXPECT_NE(global[0].text.find("did you mean SMTPport?"), std::string::npos);
    std::vector<KeyProblem> list = CheckApplicationKeys(store, "demo");
    // Problems do not come in file order: "Nonsub" (value 7, out of range) precedes the unknown
    // "intervall", as in byte order where capitals come first; Abbreviation=demo raises none.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].key, "Nonsub");
    EXPECT_EQ(list[1].key, "intervall");
    EXPECT_TRUE(ConfigClose(store));
}

// The configuration reference gives every key's kind, width, range and default as the key
// table does, so it cannot fall behind: each entry's first line is the table's.
TEST(KeyCatalogue, TheManualPageGivesEveryKeyAsTheTableDoes) {
    // The manual page is read from the source tree, so an edit to either the page or the key table
    // without the other fails here.
    std::string page = test::ReadFile(std::string(VORNA_SOURCE_DIR) + "/docs/vorna.tni.5");
    for (auto keys : {SystemKeys(), ListKeys()}) {
        for (const KeyInfo& key : keys) {
            // Each entry opens with ".TP" and then ".B" and the key name; the very next line must
            // equal KeyManualLine.
            std::string heading = std::string(".TP\n.B ") + key.name + "\n";
            size_t at = page.find(heading);
            ASSERT_NE(at, std::string::npos) << key.name;
            size_t line = at + heading.size();
            EXPECT_EQ(page.substr(line, page.find('\n', line) - line), KeyManualLine(key))
                << key.name;
        }
    }
}

TEST(KeyCatalogue, ManualLinesSayKindRangeAndDefault) {
    // Fields as used here: name, kind, width, lowest, highest, default text, then an empty string.
    const KeyInfo flag{"F", KeyKind::Flag, 1, 0, 1, "0", ""};
    const KeyInfo port{"P", KeyKind::Number, 4, 1, 65535, "110", ""};
    const KeyInfo count{"C", KeyKind::Number, 4, 2, UINT32_MAX, "3", ""};
    const KeyInfo any{"A", KeyKind::Number, 4, 0, UINT32_MAX, "7", ""};
    const KeyInfo level{"L", KeyKind::Byte, 1, 0, 15, "2", ""};
    const KeyInfo path{"T", KeyKind::Text, 256, 0, 0, "Canned\\en\\x-y.txt", ""};
    const KeyInfo empty{"E", KeyKind::Text, 32, 0, 0, "", ""};
    const KeyInfo members{"M", KeyKind::MemberSet, 0, 0, 0, "", ""};
    EXPECT_EQ(KeyManualLine(flag), "flag, 1 byte (0 or 1); default 0.");
    EXPECT_EQ(KeyManualLine(port), "number, 4 bytes (1 to 65535); default 110.");
    // A top of UINT32_MAX turns the range into "at least" its low end, and 0 to UINT32_MAX into no
    // range at all.
    EXPECT_EQ(KeyManualLine(count), "number, 4 bytes (at least 2); default 3.");
    EXPECT_EQ(KeyManualLine(any), "number, 4 bytes; default 7.");
    EXPECT_EQ(KeyManualLine(level), "number, 1 byte (0 to 15); default 2.");
    // Backslashes in the default are written as the roff escape "\e" and the hyphen as "\-", so
    // the page prints them as typed.
    EXPECT_EQ(KeyManualLine(path),
              "text, at most 256 characters; default Canned\\een\\ex\\-y.txt.");
    // An empty default is shown as "(empty)".
    EXPECT_EQ(KeyManualLine(empty), "text, at most 32 characters; default (empty).");
    EXPECT_EQ(KeyManualLine(members), "member list; default (empty).");
}

}  // namespace
}  // namespace vorna
