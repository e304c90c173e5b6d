// DMARC records read from TXT texts, the policy a record applies to an author domain, the
// names a tree walk asks, and organisational domains from the Public Suffix List.
#include "transport/dmarc_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vorna {
namespace {

using P = DmarcPolicy;

struct RecordCase {
    std::string text;
    std::optional<DmarcRecord> expected;  // none: not a DMARC record
};
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

std::vector<RecordCase> RecordCases() {
    return {
        {"v=DMARC1; p=reject", DmarcRecord{P::kReject, {}, {}}},
        {"v=DMARC1;p=quarantine;sp=none", DmarcRecord{P::kQuarantine, P::kNone, {}}},
        {"v=DMARC1; p=none; sp=quarantine; np=reject; rua=mailto:d@example.org",
         DmarcRecord{P::kNone, P::kQuarantine, P::kReject}},
        // Blanks around tags and values, any case in the policy words.
        {"v = DMARC1 ;  p = REJECT ; sp=Quarantine;", DmarcRecord{P::kReject, P::kQuarantine, {}}},
        // A record without p, or with a word that is no policy, reads as none.
        {"v=DMARC1; rua=mailto:d@example.org", DmarcRecord{P::kNone, {}, {}}},
        {"v=DMARC1; p=block; sp=reject", DmarcRecord{P::kNone, P::kReject, {}}},
        // An sp or np that is no policy counts as absent.
        {"v=DMARC1; p=reject; sp=maybe; np=", DmarcRecord{P::kReject, {}, {}}},
        // The first p counts.
        {"v=DMARC1; p=none; p=reject", DmarcRecord{P::kNone, {}, {}}},
        // Not DMARC records: another version, v not first, other TXT texts.
        {"v=DMARC2; p=reject", std::nullopt},
        {"v=dmarc1; p=reject", std::nullopt},
        {"p=reject; v=DMARC1", std::nullopt},
        {"v=spf1 -all", std::nullopt},
        {"v=DMARC1x; p=reject", std::nullopt},
        {"", std::nullopt},
    };
}

class DmarcRecords : public testing::TestWithParam<RecordCase> {};

TEST_P(DmarcRecords, ParseAsDmarcReads) {
    const RecordCase& c = GetParam();
    std::optional<DmarcRecord> got = ParseDmarcRecord(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) return;
    EXPECT_EQ(got->p, c.expected->p);
    EXPECT_EQ(got->sp, c.expected->sp);
    EXPECT_EQ(got->np, c.expected->np);
}

INSTANTIATE_TEST_SUITE_P(Texts, DmarcRecords, testing::ValuesIn(RecordCases()));

struct DecisionCase {
    std::string name;
    DmarcRecord record;
    bool atAuthorDomain;
    bool authorDomainExists;
    P expected;
};
void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<DecisionCase> DecisionCases() {
    DmarcRecord all{P::kNone, P::kQuarantine, P::kReject};
    DmarcRecord pOnly{P::kReject, {}, {}};
    DmarcRecord pAndSp{P::kReject, P::kNone, {}};
    return {
        {"AuthorDomainItselfTakesP", all, true, true, P::kNone},
        {"AuthorDomainItselfTakesPEvenWithNp", all, true, false, P::kNone},
        {"SubdomainTakesSp", all, false, true, P::kQuarantine},
        {"MissingSubdomainTakesNp", all, false, false, P::kReject},
        {"SubdomainWithoutSpTakesP", pOnly, false, true, P::kReject},
        {"MissingSubdomainWithoutNpOrSpTakesP", pOnly, false, false, P::kReject},
        {"MissingSubdomainWithoutNpTakesSp", pAndSp, false, false, P::kNone},
    };
}

class DmarcDecisions : public testing::TestWithParam<DecisionCase> {};

TEST_P(DmarcDecisions, ApplyTheTagThatGovernsTheAuthor) {
    const DecisionCase& c = GetParam();
    EXPECT_EQ(AppliedPolicy(c.record, c.atAuthorDomain, c.authorDomainExists), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DmarcDecisions, testing::ValuesIn(DecisionCases()),
                         [](const auto& info) { return info.param.name; });

TEST(DmarcVerdicts, OnlyQuarantineRejectAndFailureNeedTheRewrite) {
    for (auto [policy, needed] : {std::pair{P::kNoPolicy, false}, std::pair{P::kNone, false},
                                  std::pair{P::kQuarantine, true}, std::pair{P::kReject, true}}) {
        DmarcVerdict verdict;
        verdict.policy = policy;
        EXPECT_EQ(verdict.RewriteNeeded(), needed) << DmarcPolicyName(policy);
        verdict.failed = true;
        EXPECT_TRUE(verdict.RewriteNeeded()) << DmarcPolicyName(policy);
    }
}

TEST(DmarcWalk, AsksTheAuthorDomainThenEachParentUpToEightNames) {
    EXPECT_EQ(DmarcQueryNames("example.org"),
              (std::vector<std::string>{"_dmarc.example.org", "_dmarc.org"}));
    EXPECT_EQ(DmarcQueryNames("a.b.example.org."),
              (std::vector<std::string>{"_dmarc.a.b.example.org", "_dmarc.b.example.org",
                                        "_dmarc.example.org", "_dmarc.org"}));
    // Ten labels: the name itself, then straight to its last seven.
    std::vector<std::string> names = DmarcQueryNames("a.b.c.d.e.f.g.h.i.j");
    EXPECT_EQ(names,
              (std::vector<std::string>{"_dmarc.a.b.c.d.e.f.g.h.i.j", "_dmarc.d.e.f.g.h.i.j",
                                        "_dmarc.e.f.g.h.i.j", "_dmarc.f.g.h.i.j", "_dmarc.g.h.i.j",
                                        "_dmarc.h.i.j", "_dmarc.i.j", "_dmarc.j"}));
    EXPECT_TRUE(DmarcQueryNames("").empty());
}

TEST(DmarcWalk, OrganisationalDomainComesFromThePublicSuffixList) {
    EXPECT_EQ(OrganisationalDomain("mail.example.org"), "example.org");
    EXPECT_EQ(OrganisationalDomain("a.b.example.co.uk"), "example.co.uk");
    EXPECT_EQ(OrganisationalDomain("Lists.Example.COM."), "example.com");
    // A public suffix has no registrable domain: it stands for itself.
    EXPECT_EQ(OrganisationalDomain("co.uk"), "co.uk");
}

}  // namespace
}  // namespace vorna
