// The address check: what may stand as a recipient or an envelope sender.
#include "text/address_check.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna {
namespace {

// One case. Its name becomes the test name, so it must be unique and a valid identifier.
struct AddressCase {
    const char* name;
    std::string address;
    bool acceptable;
};

// Makes gtest print just the name of a failing case instead of a byte dump of the struct.
void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.name;
}

class AddressCheckTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressCheckTest, AcceptsOnlyOnePlainAddress) {
    EXPECT_EQ(IsAcceptableAddress(GetParam().address), GetParam().acceptable);
}

// Longest is 64 + 1 + 189 = 254 octets and passes, while TooLong has one more and fails. The Nul
// case is built with an explicit length of 5 because constructing from a plain literal stops at
// the NUL byte. HighBytesPass shows that eight-bit bytes are let through, while blanks, controls,
// quotes, angles, commas and other separators are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressCheckTest,
    ::testing::Values(
        AddressCase{"Plain", "alice@example.org", true},
        AddressCase{"PlusAndDots", "a.b+tag@mail.example.org", true},
        AddressCase{"AddressLiteralDomain", "root@[127.0.0.1]", true},
        AddressCase{"Longest", std::string(64, 'a') + "@" + std::string(189, 'b'), true},
        AddressCase{"TooLong", std::string(64, 'a') + "@" + std::string(190, 'b'), false},
        AddressCase{"Empty", "", false}, AddressCase{"NoAt", "alice", false},
        AddressCase{"TwoAts", "a@b@c", false}, AddressCase{"EmptyLocalPart", "@example.org", false},
        AddressCase{"EmptyDomain", "alice@", false},
        AddressCase{"CommaList", "a@b,victim@c", false}, AddressCase{"Parenthesis", "a@b)x", false},
        AddressCase{"InjectedHeader", "v1@evil.test,v2@evil.test)Bcc: v3@evil.test", false},
        AddressCase{"Blank", "a b@c", false}, AddressCase{"Tab", "a\tb@c", false},
        AddressCase{"Nul", std::string("a\0b@c", 5), false},
        AddressCase{"LineBreak", "a@b\r\nRCPT TO:<x@y>", false},
        AddressCase{"Delete", "a\x7F@b", false}, AddressCase{"Angle", "<a@b>", false},
        AddressCase{"Semicolon", "a@b;c", false}, AddressCase{"Quote", "\"a\"@b", false},
        AddressCase{"Backslash", "a\\b@c", false},
        AddressCase{"HighBytesPass", "j\xC3\xBCrgen@example.org", true}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna
