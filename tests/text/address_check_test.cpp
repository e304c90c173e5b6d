// The address check against the forms that would smuggle recipients or headers into a
// forward file or an SMTP command.
#include "text/address_check.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vorna {
namespace {

struct AddressCase {
    const char* name;
    std::string address;
    bool acceptable;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.name;
}

class AddressCheck : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressCheck, Decides) {
    EXPECT_EQ(IsAcceptableAddress(GetParam().address), GetParam().acceptable);
}

const std::string k254 = std::string(64, 'l') + "@" + std::string(189, 'd');

INSTANTIATE_TEST_SUITE_P(
    Table, AddressCheck,
    ::testing::Values(
        AddressCase{"plain", "alice@example.org", true},
        AddressCase{"plus_and_dots", "a.b+list@mail.example.org", true},
        AddressCase{"eight_bit", "j\xC3\xBCrgen@example.de", true},
        AddressCase{"exactly_254", k254, true}, AddressCase{"over_254", k254 + "x", false},
        AddressCase{"empty", "", false}, AddressCase{"no_at", "alice.example.org", false},
        AddressCase{"two_ats", "a@b@c", false}, AddressCase{"empty_local", "@example.org", false},
        AddressCase{"empty_domain", "alice@", false},
        AddressCase{"comma_list", "a@b,victim@c", false}, AddressCase{"bracket", "a@b)x", false},
        AddressCase{"open_bracket", "a(b@c", false}, AddressCase{"angle", "<a@b>", false},
        AddressCase{"semicolon", "a@b;c", false}, AddressCase{"quote", "\"a\"@b", false},
        AddressCase{"backslash", "a\\b@c", false}, AddressCase{"blank", "a b@c", false},
        AddressCase{"tab", "a\tb@c", false}, AddressCase{"control_byte", "a\x01@b", false},
        AddressCase{"cr_lf", "a@b\r\nBcc: v@c", false},
        AddressCase{"delete_byte", "a@b\x7F", false},
        AddressCase{"nul", std::string("a@b\0c", 5), false}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorna
