// Member lines read in bulk: what is added with which flags, what is left as it was, and
// every refused line named with its number and reason; an export reads back unchanged.
#include "lists/member_import.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(MemberImport, ReadsAddressesFlagsAndNamedFormsAndNamesEveryRefusedLine) {
    MemberSet present;
    present.AddMember("Old@Example.org", kOrdinaryMember);
    const std::string text =
        "# exported 2026-12-01\r\n"
        "ann@example.org\r\n"
        "\r\n"
        "  bob@example.org   RD\r\n"
        "Carol Smith <carol@example.org> R\n"
        "old@example.org\n"
        "dave@example.org WX\n"
        "eve@example.org P\n"
        "not an address\n"
        "x@y, z@w\n"
        "fay@example.org Q\n"
        "ANN@example.org\n"
        "Gil <gil@example.org\n"
        "hal@example.org\tD";
    MemberImport read = ReadMemberLines(text, present);

    std::vector<std::pair<std::string, MemberFlags>> added;
    for (const Member& m : read.added) added.emplace_back(m.address, m.flags);
    // No letters give kOrdinaryMember, RD gives kDigest, R gives kReceivesMail and D gives
    // kMayPost | kDigest; X adds kBounceDisabled and P adds kDeliveryPaused. A tab separates
    // address and letters as spaces do.
    EXPECT_EQ(added, (std::vector<std::pair<std::string, MemberFlags>>{
                         {"ann@example.org", kOrdinaryMember},
                         {"bob@example.org", kDigest},
                         {"carol@example.org", kReceivesMail},
                         {"dave@example.org", kMayPost | kBounceDisabled},
                         {"eve@example.org", kOrdinaryMember | kDeliveryPaused},
                         {"hal@example.org", kMayPost | kDigest},
                     }));
    EXPECT_EQ(read.present, std::vector<std::string>{"old@example.org"});

    std::vector<std::pair<size_t, std::string>> refused;
    for (const RefusedLine& r : read.refused) refused.emplace_back(r.line, r.why);
    EXPECT_EQ(refused, (std::vector<std::pair<size_t, std::string>>{
                           {9, "more than an address and its flags"},
                           {10, "unknown flag letters \"z@w\" (R, W, D, M, X, P or -)"},
                           {11, "unknown flag letters \"Q\" (R, W, D, M, X, P or -)"},
                           {12, "given before, on line 2"},
                           {13, "a \"<\" without its \">\""},
                       }));
    // The refused text is the line without its ending.
    EXPECT_EQ(read.refused[0].text, "not an address");
}

TEST(MemberImport, AnAddressThatIsNoPlainAddressIsRefusedAndShownSafely) {
    MemberSet none;
    MemberImport read =
        ReadMemberLines("a\x01@example.org\n<>\n" + std::string(300, 'a') + "@example.org\n", none);
    ASSERT_EQ(read.refused.size(), 3u);
    for (const RefusedLine& r : read.refused) EXPECT_EQ(r.why, "not a plain address");
    // The control byte is shown as "?", and the 312-character address is cut to 80 characters plus
    // "...", 83 in all.
    EXPECT_EQ(read.refused[0].text, "a?@example.org");
    EXPECT_EQ(read.refused[2].text.size(), 83u);  // cut short, "..." added
    EXPECT_TRUE(read.added.empty());
}

// Each value from 0 to 31 is exported with MemberLine and read again; address and flags must come
// back exactly.
TEST(MemberImport, EveryFlagCombinationReadsBackFromItsExportLine) {
    for (unsigned flags = 0; flags < 32; ++flags) {
        Member member{"m@example.org", static_cast<MemberFlags>(flags)};
        MemberSet none;
        MemberImport read = ReadMemberLines(MemberLine(member), none);
        ASSERT_EQ(read.added.size(), 1u) << MemberLine(member);
        EXPECT_EQ(read.added[0].flags, member.flags) << MemberLine(member);
        EXPECT_EQ(read.added[0].address, member.address);
    }
}

}  // namespace
}  // namespace vorna
