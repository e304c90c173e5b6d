// Member sets: the case rule, flags and letters, the stored form, batches, migration.
#include "lists/members.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Renders each entry as address:flags, with the flags as a number (kOrdinaryMember shows as 3), in
// the order Entries() gives.
std::vector<std::string> Addresses(const MemberSet& set) {
    std::vector<std::string> out;
    for (const Member& m : set.Entries()) out.push_back(m.address + ":" + std::to_string(m.flags));
    return out;
}

TEST(Members, CaseRule) {
    EXPECT_TRUE(SameAddress("Alice@Example.ORG", "alice@example.org"));
    EXPECT_FALSE(SameAddress("alice@example.org", "alice@example.org."));
    EXPECT_FALSE(SameAddress("j\xc3\xb6rg@x", "J\xc3\x96RG@x"));  // beyond a-z bytes must match
    // Byte for byte, "abc" would follow "ABD" because 'a' is 97 and 'A' is 65; with a-z folded, c
    // before d decides. A prefix sorts first.
    EXPECT_LT(CompareAddresses("abc", "ABD"), 0);
    EXPECT_LT(CompareAddresses("ab", "abc"), 0);
    EXPECT_EQ(CompareAddresses("AbC", "aBc"), 0);
    EXPECT_GT(CompareAddresses("b", "A"), 0);
    MemberSet set;
    set.AddMember("Bob@Example.org", kOrdinaryMember);
    EXPECT_TRUE(set.IsMember("bob@EXAMPLE.org"));
    EXPECT_EQ(set.FlagsOf("BOB@example.org"), kOrdinaryMember);
    // An absent address gives 0, the same value as a member whose letters are "-".
    EXPECT_EQ(set.FlagsOf("nobody@example.org"), 0);
}

TEST(Members, EveryFlagsValueSurvivesStoreAndLoad) {
    MemberSet set;
    for (MemberFlags flags = 0; flags < 16; ++flags)  // with and without X
        set.AddMember("m" + std::to_string(flags) + "@x", flags);
    std::string stored = set.SerialiseMembers();
    MemberSet back;
    size_t digests = 0;
    // Of the values 0 to 15, the eight with kDigest (4) set are counted into digests; the return
    // is the number of entries read.
    EXPECT_EQ(back.AppendSerialised(stored, &digests), 16u);
    EXPECT_EQ(digests, 8u);
    EXPECT_EQ(Addresses(back), Addresses(set));
}

TEST(Members, StoredFormAndLetters) {
    struct Case {
        MemberFlags flags;
        const char* letters;
    } cases[] = {{3, ""}, {2, "R"}, {1, "W"}, {5, "D"}, {4, "RD"}, {0, "-"}};
    // Letters stand for combinations, not single bits: 3 is written as nothing, 0 as "-", 5
    // (digest and may post) as D, and 4 as RD.
    for (const Case& c : cases) EXPECT_EQ(FlagLetters(c.flags), c.letters) << int(c.flags);

    MemberSet set;
    set.AddMember("a@x", kOrdinaryMember);
    set.AddMember("b@y", kMayPost | kDigest);
    // An ordinary member is stored bare, others behind their letters in parentheses; each entry
    // ends in a NUL and one more ends the list: 4 + 7 + 1 = 12 bytes.
    EXPECT_EQ(set.SerialiseMembers(), std::string("a@x\0(D)b@y\0\0", 12));
    MemberSet empty;
    EXPECT_EQ(empty.SerialiseMembers(), std::string(1, '\0'));
}

TEST(Members, ParseMemberEntryTable) {
    struct Case {
        const char* stored;
        MemberFlags flags;
        const char* address;
    } cases[] = {
        {"(rd) Some Name <some@example.org>", 4, "some@example.org"},
        {"plain@example.org", 3, "plain@example.org"},
        {"(R)ro@example.org", 2, "ro@example.org"},
        {"(W)  wo@example.org", 1, "wo@example.org"},
        {"(-)none@example.org", 0, "none@example.org"},
        {"(D)digest@example.org", 5, "digest@example.org"},
        {"(RQ)odd@example.org", 2, "Q)odd@example.org"},  // unknown letter: the rest is the address
        {"(RX)off@example.org", 2 | kBounceDisabled, "off@example.org"},
        {"(X)off@example.org", 3 | kBounceDisabled, "off@example.org"},
        {"(R", 2, ""},
        // The address field as stored files have always been read.
        {"\"Some Name\" <q@example.org>", 3, "q@example.org"},
        {"\"Unclosed name", 3, ""},
        {"Name <unclosed@example.org", 3, "Name"},
        {"<>", 3, ""},
        {"\t  <tab@example.org>", 3, "tab@example.org"},
        {"Name \t <x@y>", 3, "x@y"},
        {"a@x trailing words", 3, "a@x"},
    };
    // Letters are read in either case; an unknown letter ends them and leaves the rest as the
    // address with the flags read so far; X alone adds kBounceDisabled to 3; a "<" without ">"
    // leaves the first word, and words after an address are dropped.
    for (const Case& c : cases) {
        Member m = ParseMemberEntry(c.stored);
        EXPECT_EQ(m.flags, c.flags) << c.stored;
        EXPECT_EQ(m.address, c.address) << c.stored;
    }
    MemberSet set;
    // Writing back normalises the entry: upper-case letters, no space, no display name.
    set.AppendSerialised(std::string("(rd) Some Name <some@example.org>\0\0", 35));
    EXPECT_EQ(set.SerialiseMembers(), std::string("(RD)some@example.org\0\0", 22));
}

TEST(Members, ReadingStopsAtTheFirstEmptyString) {
    MemberSet set;
    // The double NUL after a@x ends the list, so b@x is never read.
    EXPECT_EQ(set.AppendSerialised(std::string("a@x\0\0b@x\0\0", 10)), 1u);
    EXPECT_EQ(Addresses(set), (std::vector<std::string>{"a@x:3"}));
    MemberSet unterminated;
    EXPECT_EQ(unterminated.AppendSerialised("c@x"), 1u);  // a value cut short still reads
}

TEST(Members, AddressesAreAValueAndRemovalNeedsNoCursor) {
    MemberSet set;
    set.AddMember("a@x", kOrdinaryMember);
    set.AddMember("b@x", kMayPost | kDigest);
    set.AddMember("c@x", kOrdinaryMember);
    set.AddMember("w@x", kMayPost);
    std::vector<std::string> taken = set.Addresses(false);
    // The result says whether the removed entry had kDigest, not whether it was found: a@x below
    // is removed, leaving 2, yet gives false.
    EXPECT_TRUE(set.RemoveMember("B@X"));                                      // had Digest
    EXPECT_FALSE(set.RemoveMember("zz@x"));                                    // absent
    EXPECT_EQ(taken, (std::vector<std::string>{"a@x", "b@x", "c@x", "w@x"}));  // unchanged
    // w@x, with kMayPost alone, receives no posts and is left out.
    EXPECT_EQ(set.Addresses(true), (std::vector<std::string>{"a@x", "c@x"}));
    EXPECT_FALSE(set.RemoveMember("a@x"));  // present, but no Digest
    EXPECT_EQ(set.Size(), 2u);
}

TEST(Members, DigestSubset) {
    MemberSet set;
    set.AddMember("a@x", kOrdinaryMember);
    // Null when no member has kDigest; otherwise a new set of the digest members with their flags
    // kept.
    EXPECT_EQ(set.DigestSubset(), nullptr);
    set.AddMember("d1@x", kDigest);
    set.AddMember("d2@x", kDigest | kMayPost);
    auto subset = set.DigestSubset();
    ASSERT_NE(subset, nullptr);
    EXPECT_EQ(Addresses(*subset), (std::vector<std::string>{"d1@x:4", "d2@x:5"}));
}

// Delivery the bounces stopped: the member stays, gets no post and no digest, and keeps
// what it chose for when delivery is taken up again.
TEST(Members, ADisabledMemberGetsNoMailAndKeepsItsChoice) {
    MemberSet set;
    set.AddMember("a@x", kOrdinaryMember);
    set.AddMember("d@x", kDigest | kMayPost);
    set.AddMember("b@x", kOrdinaryMember);
    // ChangeFlags takes flags to set, then flags to clear, matches without regard to case and
    // returns false for an absent address.
    EXPECT_TRUE(set.ChangeFlags("A@X", kBounceDisabled, 0));
    EXPECT_TRUE(set.ChangeFlags("d@x", kBounceDisabled, 0));
    EXPECT_FALSE(set.ChangeFlags("nobody@x", kBounceDisabled, 0));
    // A bounce-disabled member leaves Addresses(true) and the digest subset but keeps its place in
    // Addresses(false), and is stored with X.
    EXPECT_EQ(set.Addresses(true), std::vector<std::string>{"b@x"});
    EXPECT_EQ(set.Addresses(false), (std::vector<std::string>{"a@x", "d@x", "b@x"}));
    EXPECT_EQ(set.DigestSubset(), nullptr);
    EXPECT_EQ(set.SerialiseMembers(), std::string("(X)a@x\0(DX)d@x\0b@x\0\0", 20));
    EXPECT_TRUE(set.ChangeFlags("d@x", 0, kBounceDisabled));
    ASSERT_NE(set.DigestSubset(), nullptr);
    EXPECT_EQ(set.FlagsOf("d@x"), kDigest | kMayPost);
}

TEST(Members, MigrationMergeKeepsOrderAndAndsFlags) {
    MemberSet members;  // "Members": a, b (read-only), c
    members.AddMember("c@x", kOrdinaryMember);
    members.AddMember("a@x", kOrdinaryMember);
    members.AddMember("B@x", kReceivesMail);
    MemberSet names;  // "names": d, b
    names.AddMember("d@x", kOrdinaryMember);
    names.AddMember("b@x", kOrdinaryMember);
    members.Sort();
    names.Sort();
    // Both sets must be sorted first; a member in both keeps the first set's spelling and the AND
    // of its flags (B@x: 2 & 3 = 2).
    members.MergeSorted(names);
    EXPECT_EQ(Addresses(members), (std::vector<std::string>{"a@x:3", "B@x:2", "c@x:3", "d@x:3"}));
}

}  // namespace
}  // namespace vorna

// ---- in the configuration store ----

#include "lists/member_store.h"
#include "support/test_support.h"

namespace vorna {
namespace {

TEST(MemberStore, StoreLoadAndMigrateThroughATextStore) {
    test::TempDir dir;
    std::string path = dir / "VORNA.TNI";
    {
        // Each handle is closed at the end of its scope, so the next open reads what was written
        // to the file.
        ConfigHandle store = ConfigCreate(path, true);
        ASSERT_TRUE(store);
        MemberSet members;  // a, b (read-only), c
        members.AddMember("a@x", kOrdinaryMember);
        members.AddMember("b@x", kReceivesMail);
        members.AddMember("c@x", kOrdinaryMember);
        ASSERT_TRUE(StoreMemberSet(store, "mylist", "Members", members));
        MemberSet names;  // the older key: b and d
        names.AddMember("d@x", kOrdinaryMember);
        names.AddMember("b@x", kOrdinaryMember);
        ASSERT_TRUE(StoreMemberSet(store, "mylist", "names", names));
        ASSERT_TRUE(ConfigClose(store));
    }
    {
        ConfigHandle store = ConfigOpen(path, true);
        ASSERT_TRUE(store);
        // Merges "names" into "Members" and deletes "names", as the four loaded members and the
        // failing ConfigItemSize show.
        EXPECT_TRUE(MigrateMemberNames(store, "mylist"));
        ASSERT_TRUE(ConfigClose(store));
    }
    ConfigHandle store = ConfigOpen(path, true);
    ASSERT_TRUE(store);
    MemberSet loaded;
    LoadedMembers counts = LoadMemberSet(store, "mylist", "Members", loaded);
    EXPECT_EQ(counts.count, 4u);
    EXPECT_EQ(Addresses(loaded), (std::vector<std::string>{"a@x:3", "b@x:2", "c@x:3", "d@x:3"}));
    size_t size = 0;
    EXPECT_FALSE(ConfigItemSize(store, "mylist", "names", size));
    MemberSet none;
    // A key never stored loads as zero members and leaves the set empty.
    EXPECT_EQ(LoadMemberSet(store, "mylist", "Owners", none).count, 0u);
    EXPECT_TRUE(none.IsEmpty());
}

}  // namespace
}  // namespace vorna
