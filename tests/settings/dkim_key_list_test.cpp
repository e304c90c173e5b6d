// The DKIMKeys list: entries read in order, names that could be paths or other records
// refused, and the keys chosen for a domain.
#include "settings/dkim_key_list.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(DkimKeyList, EntriesAreReadInOrderAndBadOnesStopTheList) {
    std::vector<DkimKeyEntry> entries;
    // Domains are lowercased, surrounding spaces and empty entries between semicolons are dropped,
    // and entries keep their written order.
    ASSERT_TRUE(
        ParseDkimKeyList(" Example.ORG rsa1 dkim/a.key ;example.org ed1 dkim/b.key;; ", entries));
    std::vector<DkimKeyEntry> expected{{"example.org", "rsa1", "dkim/a.key"},
                                       {"example.org", "ed1", "dkim/b.key"}};
    EXPECT_EQ(entries, expected);
    // DkimKeyListText writes the entries back in order, joined by "; ".
    EXPECT_EQ(DkimKeyListText(entries), "example.org rsa1 dkim/a.key; example.org ed1 dkim/b.key");

    // Each bad entry has the wrong number of fields, a path-like or malformed domain ("..", "_"),
    // or a selector with a slash or a leading dash.
    for (const char* bad :
         {"example.org rsa1", "example.org rsa1 a b", "../etc s1 k", "example.org s/1 k",
          "example.org -s k", "exa_mple.org s k", "example..org s k"}) {
        std::string seen;
        // The good entry before the bad one is kept, and seen must contain the start of the bad
        // text so the message names it.
        EXPECT_FALSE(ParseDkimKeyList(std::string("a.org s0 k0; ") + bad, entries, &seen)) << bad;
        EXPECT_EQ(entries.size(), 1u) << "the entries before it are kept";
        EXPECT_NE(seen.find(std::string(bad).substr(0, 5)), std::string::npos) << seen;
    }
}

TEST(DkimKeyList, TheKeysOfADomainAreFoundWithoutRegardToCase) {
    std::vector<DkimKeyEntry> entries{
        {"example.org", "a", "k1"}, {"lists.example.org", "b", "k2"}, {"example.org", "c", "k3"}};
    // Domains are compared without regard to case but otherwise exactly, so lists.example.org does
    // not count, and the keys found keep list order.
    std::vector<DkimKeyEntry> found = DkimKeysOf(entries, "EXAMPLE.org");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].selector, "a");
    EXPECT_EQ(found[1].selector, "c");
    EXPECT_TRUE(DkimKeysOf(entries, "other.org").empty());
}

}  // namespace
}  // namespace vorna
