// Reading keys through the key table: the table's default for a missing or misfit value,
// a number outside its range refused or clamped with a note, keys kept at a reload left
// alone, and a name the table does not know recorded as the program's own fault.
#include "config/key_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>

#include "support/test_support.h"

namespace vorna {
namespace {

struct NumberCase {
    const char* key;
    std::optional<std::string> stored;  // bytes; none: missing
    OutOfRange rule;
    uint32_t held;  // the field before the read
    uint32_t resetGives;
    uint32_t keepGives;
    KeyRead result;
    const char* note;  // "" when none
};
void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.key << " (" << (c.stored ? std::to_string(c.stored->size()) + " bytes" : "missing")
        << ")";
}

std::string Four(uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

class TableNumbers : public ::testing::TestWithParam<NumberCase> {
  protected:
    test::TempDir dir_;
};
TEST_P(TableNumbers, GiveTheTablesDefaultOrRange) {
    const NumberCase& c = GetParam();
    ConfigHandle store = ConfigCreate(dir_ / "VORNA.TNI", true);
    ASSERT_TRUE(store);
    if (c.stored) ASSERT_TRUE(ConfigWrite(store, "demo", c.key, *c.stored));
    const KeyInfo* key = FindKey(ListKeys(), c.key);
    ASSERT_NE(key, nullptr);
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "kept");
        TableKeyReader read(store, "demo", ListKeys());
        uint32_t field = c.held;
        KeyRead result;
        if (key->width == 1) {
            uint8_t narrow = static_cast<uint8_t>(field);
            result =
                reset ? read.Number(c.key, narrow, c.rule) : read.KeepNumber(c.key, narrow, c.rule);
            field = narrow;
        } else {
            result =
                reset ? read.Number(c.key, field, c.rule) : read.KeepNumber(c.key, field, c.rule);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(field, reset ? c.resetGives : c.keepGives);
        if (c.note[0] == '\0') {
            EXPECT_TRUE(read.Notes().empty());
        } else {
            ASSERT_EQ(read.Notes().size(), 1u);
            EXPECT_NE(read.Notes()[0].find(c.note), std::string::npos) << read.Notes()[0];
        }
    }
    EXPECT_TRUE(ConfigClose(store));
}
INSTANTIATE_TEST_SUITE_P(
    Keys, TableNumbers,
    ::testing::Values(
        NumberCase{"HeldPostDays", std::nullopt, OutOfRange::kRefused, 9, 14, 9, KeyRead::kMissing,
                   ""},
        NumberCase{"HeldPostDays", Four(30), OutOfRange::kRefused, 9, 30, 30, KeyRead::kRead, ""},
        // The wrong width reads as missing, as the check says ("the default is used").
        NumberCase{"HeldPostDays", std::string("\x05", 1), OutOfRange::kRefused, 9, 14, 9,
                   KeyRead::kMissing, ""},
        NumberCase{"HeldPostDays", Four(0), OutOfRange::kRefused, 9, 14, 9, KeyRead::kAdjusted,
                   "HeldPostDays 0 is out of range (at least 1); "},
        NumberCase{"Nonsub", std::string("\x07", 1), OutOfRange::kRefused, 2, 0, 2,
                   KeyRead::kAdjusted, "Nonsub 7 is out of range (0 to 3)"},
        NumberCase{"Nonsub", std::string("\x03", 1), OutOfRange::kRefused, 2, 3, 3, KeyRead::kRead,
                   ""},
        NumberCase{"ReplyToPolicy", std::string("\x09", 1), OutOfRange::kClamped, 1, 2, 2,
                   KeyRead::kAdjusted, "ReplyToPolicy 9 is out of range (0 to 2); 2 is used"},
        NumberCase{"interval", Four(0), OutOfRange::kClamped, 60, 1, 1, KeyRead::kAdjusted,
                   "interval 0 is out of range (at least 1); 1 is used"},
        // A default the table derives from another key is the caller's.
        NumberCase{"FromRewrite", std::nullopt, OutOfRange::kClamped, 2, 2, 2, KeyRead::kMissing,
                   ""}));

TEST(TableKeyReader, TextsAndFlagsTakeTheTablesDefault) {
    test::TempDir dir;
    ConfigHandle store = ConfigCreate(dir / "VORNA.TNI", true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(ConfigWriteString(store, "demo", "Leader", std::string(257, 'x')));  // too long
    ASSERT_TRUE(ConfigWriteString(store, "demo", "RejectDir", "rejects"));
    ASSERT_TRUE(ConfigWriteVar(store, "demo", "EnableWho", uint8_t{0}));
    ASSERT_TRUE(ConfigWriteVar(store, "demo", "SaveRejects", uint8_t{2}));  // any byte but 0
    TableKeyReader read(store, "demo", ListKeys());

    std::string charset = "utf-8";
    EXPECT_EQ(read.Text("charset", charset), KeyRead::kMissing);
    EXPECT_EQ(charset, "iso-8859-1");
    std::string leader = "kept.txt";
    EXPECT_EQ(read.KeepText("Leader", leader), KeyRead::kMissing);
    EXPECT_EQ(leader, "kept.txt");
    std::string login = "demo";  // "(list name)": the caller's
    EXPECT_EQ(read.Text("LoginName", login), KeyRead::kMissing);
    EXPECT_EQ(login, "demo");
    std::string rejects;
    EXPECT_EQ(read.KeepText("RejectDir", rejects), KeyRead::kRead);
    EXPECT_EQ(rejects, "rejects");

    bool who = true, saves = false, headers = true, subscribe = false;
    EXPECT_EQ(read.KeepFlag("EnableWho", who), KeyRead::kRead);
    EXPECT_FALSE(who);
    EXPECT_EQ(read.KeepFlag("SaveRejects", saves), KeyRead::kRead);
    EXPECT_TRUE(saves);
    EXPECT_EQ(read.Flag("Add2369Headers", headers), KeyRead::kMissing);
    EXPECT_FALSE(headers);
    EXPECT_EQ(read.Flag("EnableSubscribe", subscribe), KeyRead::kMissing);
    EXPECT_TRUE(subscribe);
    EXPECT_TRUE(read.Notes().empty());
    EXPECT_TRUE(ConfigClose(store));
}

// A reader that asks for a name its table does not know, or reads a key as another kind,
// gets nothing and leaves a record the readers' own tests look at.
TEST(TableKeyReader, ANameOutsideTheTableIsRecorded) {
    test::TempDir dir;
    ConfigHandle store = ConfigCreate(dir / "VORNA.TNI", true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(ConfigWriteVar(store, "planted", "Intervall", uint32_t{5}));
    ASSERT_TRUE(ConfigWriteString(store, "planted", "Abbreviation", "demo"));
    TableKeyReader read(store, "planted", ListKeys());
    uint32_t interval = 60;
    EXPECT_EQ(read.KeepNumber("Intervall", interval), KeyRead::kMissing);
    EXPECT_EQ(interval, 60u);
    uint32_t abbreviation = 0;
    EXPECT_EQ(read.Number("Abbreviation", abbreviation), KeyRead::kMissing);
    uint8_t narrow = 0;
    EXPECT_EQ(read.Number("interval", narrow), KeyRead::kMissing);  // 4 bytes, read as 1
    std::vector<std::string> outside = KeyNamesOutsideTheTable();
    auto recorded = [&](const std::string& entry) {
        return std::count(outside.begin(), outside.end(), entry) == 1;
    };
    EXPECT_TRUE(recorded("planted Intervall"));
    EXPECT_TRUE(recorded("planted Abbreviation (read as another kind or width)"));
    EXPECT_TRUE(recorded("planted interval (read as another kind or width)"));
    EXPECT_TRUE(ConfigClose(store));
}

}  // namespace
}  // namespace vorna
