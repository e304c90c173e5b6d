// Header matching, case-blind comparison, address extraction and number forms.
#include "platform/conversions.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Each name, colon included, must be a case-blind prefix of the line: "From" is too short,
// "Subjects:" differs where the colon should be, and bytes outside a-z, such as the high byte in
// the last case, must be equal.
TEST(Conversions, HeaderMatches) {
    struct Case {
        const char* line;
        const char* name;
        bool expected;
    } cases[] = {
        {"Content-type: text/plain", "Content-type:", true},
        {"CONTENT-TYPE: text/plain", "Content-type:", true},
        {"content-Type:x", "Content-type:", true},
        {"From", "From:", false},
        {"From: a@b", "From:", true},
        {"Subjects: x", "Subject:", false},
        {"", "From:", false},
        {"X\xe4: y", "x\xe4:", true},
    };
    for (const Case& c : cases) EXPECT_EQ(HeaderMatches(c.line, c.name), c.expected) << c.line;
}

// Lengths must match, so a trailing space fails; two empty strings count as equal.
TEST(Conversions, EqualsNoCase) {
    EXPECT_TRUE(EqualsNoCase("TEXT/Plain", "text/plain"));
    EXPECT_FALSE(EqualsNoCase("text/plain ", "text/plain"));
    EXPECT_FALSE(EqualsNoCase("\xc4", "\xe4"));  // only a-z fold
    EXPECT_TRUE(EqualsNoCase("", ""));
}

// A number wider than the field becomes '*' plus its last width-1 digits: 12345 in 3 gives "*45",
// 10 in 1 gives "*", and width 0 gives "". The largest 64-bit value exactly fills 20.
TEST(Conversions, FormatRightAligned) {
    struct Case {
        uint64_t number;
        size_t width;
        const char* expected;
    } cases[] = {
        {42, 5, "   42"}, {12345, 3, "*45"},
        {7, 1, "7"},      {10, 1, "*"},
        {0, 3, "  0"},    {42, 0, ""},
        {999, 3, "999"},  {18446744073709551615ull, 20, "18446744073709551615"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatRightAligned(c.number, c.width), c.expected);
}

TEST(Conversions, DecimalForms) {
    EXPECT_EQ(FormatDecimal(0), "0");
    EXPECT_EQ(FormatDecimal(4294967295u), "4294967295");
    // The second argument caps the length by keeping the leading digits, so 12345 capped at 3 is
    // "123", unlike the '*' form above.
    EXPECT_EQ(FormatDecimal(12345, 3), "123");
    char buffer[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    size_t pos = 2;
    // Writes 9876 into bytes 2 to 5 with no terminator and moves pos past it, to 6.
    AppendDecimal(9876, buffer, sizeof buffer, pos);
    EXPECT_EQ(std::string(buffer, 6), "ab9876");
    EXPECT_EQ(pos, 6u);
    AppendDecimal(5, buffer, sizeof buffer, pos);  // no room: nothing written
    EXPECT_EQ(pos, 6u);
    std::string text = "n=";
    // This overload appends to the existing text.
    AppendDecimal(17, text);
    EXPECT_EQ(text, "n=17");
}

}  // namespace
}  // namespace vorna
