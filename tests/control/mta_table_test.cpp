// The addresses of Postfix's table are exactly those vorna-companion deliver takes mail
// for: a list left out would be refused at Postfix's door, an address too many would be
// taken there and bounced later.
#include <gtest/gtest.h>

#include "companion/companion_settings.h"
#include "control/postfix_maps.h"

namespace vorna {
namespace {

struct TableCase {
    const char* label;
    std::vector<std::string> lists;  // as the store holds them
    std::string adminName;
    std::vector<std::string> expected;
};
void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.label;
}

class AnsweredAddressesOf : public ::testing::TestWithParam<TableCase> {};

TEST_P(AnsweredAddressesOf, AreThoseTheCompanionDeliversFor) {
    const TableCase& c = GetParam();
    std::vector<std::string> addresses =
        AnsweredAddresses("lists.example.org", c.adminName, c.lists);
    EXPECT_EQ(addresses, c.expected);

    CompanionSettings settings;
    settings.global.adminName = c.adminName;
    for (const std::string& list : c.lists)
        if (list != "$SYS") settings.lists.push_back(list);
    for (const std::string& address : addresses) {
        std::string local = address.substr(0, address.find('@'));
        EXPECT_NE(FindAccount(settings, local), "") << local;
        // Postfix finds the tagged forms by the untagged address: deliver takes them too.
        EXPECT_NE(FindAccount(settings, local + "+TAG2.x"), "") << local;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnsweredAddressesOf,
    ::testing::Values(TableCase{"each list with its bounce address, then the administrator",
                                {"friends", "News"},
                                "VornaVorna",
                                {"friends@lists.example.org", "friends-bounces@lists.example.org",
                                 "News@lists.example.org", "News-bounces@lists.example.org",
                                 "VornaVorna@lists.example.org"}},
                      TableCase{"names the daemon refuses are left out",
                                {"$SYS", "../outside", "two words", "ok"},
                                "a/b",
                                {"ok@lists.example.org", "ok-bounces@lists.example.org"}},
                      TableCase{"an address comes once, whatever its case",
                                {"Admin", "x-bounces", "x"},
                                "admin",
                                {"Admin@lists.example.org", "Admin-bounces@lists.example.org",
                                 "x-bounces@lists.example.org",
                                 "x-bounces-bounces@lists.example.org", "x@lists.example.org"}}));

}  // namespace
}  // namespace vorna
