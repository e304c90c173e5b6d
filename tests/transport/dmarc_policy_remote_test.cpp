// DMARC look-ups against private dnsmasq servers on 127.0.0.1: what the resolver tells of
// a TXT name (records with their TTL, no records, no such name, no answer), the tree walk
// with sp= and np=, several records at one name, and the cache that keeps answers for
// their TTL however the zone changes meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_peer.h"
#include "support/name_server.h"
#include "support/test_support.h"
#include "transport/dmarc_policy.h"
#include "transport/resolver.h"

namespace vorna {
namespace {

constexpr const char* kTtl = "--local-ttl=600";

std::vector<std::string> Zone() {
    return {
        kTtl,
        "--txt-record=_dmarc.reject.test,v=DMARC1; p=reject",
        "--txt-record=_dmarc.quarantine.test,v=DMARC1; p=quarantine",
        "--txt-record=_dmarc.none.test,v=DMARC1; p=none",
        // An SPF text beside the DMARC record does not count against it.
        "--txt-record=_dmarc.mixed.test,v=spf1 -all",
        "--txt-record=_dmarc.mixed.test,v=DMARC1; p=reject",
        // Two DMARC records at one name are none; the walk goes on to the parent.
        "--txt-record=_dmarc.twice.parent.test,v=DMARC1; p=reject",
        "--txt-record=_dmarc.twice.parent.test,v=DMARC1; p=none",
        "--txt-record=_dmarc.parent.test,v=DMARC1; p=quarantine",
        // An organisational domain with a milder policy for itself than for subdomains.
        "--txt-record=_dmarc.org.test,v=DMARC1; p=none; sp=reject",
        "--host-record=lists.org.test,127.0.0.5",
        "--host-record=deep.a.b.org.test,127.0.0.6",
        // np= for names that do not exist.
        "--txt-record=_dmarc.np.test,v=DMARC1; p=none; sp=none; np=reject",
        "--host-record=real.np.test,127.0.0.7",
        "--host-record=plain.test,127.0.0.8",
    };
}

class DmarcRemote : public testing::Test {
  protected:
    void SetUp() override {
        std::string failure;
        ASSERT_TRUE(server_.Start(dir_.Path(), Zone(), "_dmarc.reject.test", &failure)) << failure;
    }
    DmarcLookup::TxtSource Source(const test::PrivateNameServer& server) {
        ResolverOptions options = server.Options();
        return [options](std::string_view name) { return Resolver(options).LookUpTXT(name); };
    }

    test::TempDir dir_;
    test::PrivateNameServer server_;
};

TEST_F(DmarcRemote, ResolverTellsRecordsNoRecordsNoSuchNameAndFailureApart) {
    Resolver resolver(server_.Options());
    TxtLookup found = resolver.LookUpTXT("_dmarc.reject.test");
    EXPECT_EQ(found.outcome, DnsOutcome::kRecords) << found.reason;
    EXPECT_EQ(found.texts, std::vector<std::string>{"v=DMARC1; p=reject"});
    EXPECT_EQ(found.ttl, 600u);

    TxtLookup empty = resolver.LookUpTXT("plain.test");  // has an address, no TXT
    EXPECT_EQ(empty.outcome, DnsOutcome::kNoRecords) << empty.reason;
    EXPECT_TRUE(empty.texts.empty());

    TxtLookup missing = resolver.LookUpTXT("_dmarc.nowhere.test");
    EXPECT_EQ(missing.outcome, DnsOutcome::kNoSuchName) << missing.reason;
    EXPECT_FALSE(missing.temporary);

    ResolverOptions silent = server_.Options();
    silent.port = test::FreeLoopbackPort();  // nobody answers there
    TxtLookup failed = Resolver(silent).LookUpTXT("_dmarc.reject.test");
    EXPECT_EQ(failed.outcome, DnsOutcome::kFailure);
    EXPECT_TRUE(failed.temporary);
    EXPECT_FALSE(failed.reason.empty());

    // The older call keeps its answers.
    bool temporary = true;
    EXPECT_EQ(resolver.QueryTXT("_dmarc.none.test", temporary),
              std::vector<std::string>{"v=DMARC1; p=none"});
    EXPECT_FALSE(temporary);
}

struct WalkCase {
    std::string domain;
    DmarcPolicy policy;
    std::string policyDomain;
};
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.domain;
}

class DmarcWalkRemote : public DmarcRemote, public testing::WithParamInterface<WalkCase> {};

TEST_P(DmarcWalkRemote, FindsThePolicyThatGovernsTheAuthorDomain) {
    const WalkCase& c = GetParam();
    DmarcLookup lookup(Source(server_));
    DmarcVerdict verdict = lookup.PolicyFor(c.domain);
    EXPECT_FALSE(verdict.failed) << verdict.reason;
    EXPECT_EQ(verdict.policy, c.policy) << DmarcPolicyName(verdict.policy);
    EXPECT_EQ(verdict.policyDomain, c.policyDomain);
}

INSTANTIATE_TEST_SUITE_P(
    Zone, DmarcWalkRemote,
    testing::Values(WalkCase{"reject.test", DmarcPolicy::kReject, "reject.test"},
                    WalkCase{"Quarantine.TEST", DmarcPolicy::kQuarantine, "quarantine.test"},
                    WalkCase{"none.test", DmarcPolicy::kNone, "none.test"},
                    WalkCase{"plain.test", DmarcPolicy::kNoPolicy, ""},
                    WalkCase{"mixed.test", DmarcPolicy::kReject, "mixed.test"},
                    WalkCase{"twice.parent.test", DmarcPolicy::kQuarantine, "parent.test"},
                    WalkCase{"org.test", DmarcPolicy::kNone, "org.test"},
                    WalkCase{"lists.org.test", DmarcPolicy::kReject, "org.test"},
                    WalkCase{"deep.a.b.org.test", DmarcPolicy::kReject, "org.test"},
                    // Eleven labels: the walk jumps to the last seven and goes on up.
                    WalkCase{"x.a.b.c.d.e.f.g.lists.org.test", DmarcPolicy::kReject, "org.test"},
                    WalkCase{"real.np.test", DmarcPolicy::kNone, "np.test"},
                    WalkCase{"ghost.np.test", DmarcPolicy::kReject, "np.test"}));

TEST_F(DmarcRemote, FailedLookUpCountsAsNeededAndIsNotKept) {
    ResolverOptions silent = server_.Options();
    silent.port = test::FreeLoopbackPort();
    std::atomic<int> asked{0};
    DmarcLookup lookup([&](std::string_view name) {
        ++asked;
        return Resolver(silent).LookUpTXT(name);
    });
    DmarcVerdict verdict = lookup.PolicyFor("reject.test");
    EXPECT_TRUE(verdict.failed);
    EXPECT_TRUE(verdict.RewriteNeeded());
    std::string note;
    EXPECT_TRUE(DmarcRewriteNeeded(lookup, "reject.test", &note));
    EXPECT_NE(note.find("_dmarc.reject.test"), std::string::npos) << note;
    EXPECT_EQ(asked.load(), 2);  // asked again: a failure is not an answer to keep
}

// The zone changes (the second server says p=none): within the TTL the kept answer holds
// and the name server is not asked; past it, the new policy is seen.
TEST_F(DmarcRemote, AnswersAreKeptForTheirTtlAndNegativeOnesForFiveMinutes) {
    test::PrivateNameServer changed;
    std::string failure;
    ASSERT_TRUE(changed.Start(dir_.Path(),
                              {kTtl, "--txt-record=_dmarc.reject.test,v=DMARC1; p=none"},
                              "_dmarc.reject.test", &failure))
        << failure;
    int askedBefore = changed.Queries("_dmarc.reject.test");  // the start's probe

    std::atomic<bool> useChanged{false};
    ResolverOptions first = server_.Options();
    ResolverOptions second = changed.Options();
    std::atomic<int64_t> now{1000};
    DmarcLookup lookup(
        [&](std::string_view name) {
            return Resolver(useChanged ? second : first).LookUpTXT(name);
        },
        kDmarcCacheEntries, [&] { return now.load(); });

    EXPECT_EQ(lookup.PolicyFor("reject.test").policy, DmarcPolicy::kReject);
    EXPECT_EQ(lookup.PolicyFor("plain.test").policy, DmarcPolicy::kNoPolicy);
    int firstAsked = server_.Queries("_dmarc.reject.test");
    int negativeAsked = server_.Queries("_dmarc.plain.test");
    EXPECT_EQ(negativeAsked, 1);

    useChanged = true;
    now += 299;  // the negative answer holds five minutes
    EXPECT_EQ(lookup.PolicyFor("plain.test").policy, DmarcPolicy::kNoPolicy);
    EXPECT_EQ(changed.Queries("_dmarc.plain.test"), 0);
    now += 1;
    (void)lookup.PolicyFor("plain.test");
    EXPECT_EQ(changed.Queries("_dmarc.plain.test"), 1);

    now += 299;  // 599 seconds after the first answer
    EXPECT_EQ(lookup.PolicyFor("reject.test").policy, DmarcPolicy::kReject);
    EXPECT_EQ(changed.Queries("_dmarc.reject.test"), askedBefore);
    EXPECT_EQ(server_.Queries("_dmarc.reject.test"), firstAsked);

    now += 1;  // 600 seconds: the TTL has run out
    EXPECT_EQ(lookup.PolicyFor("reject.test").policy, DmarcPolicy::kNone);
    EXPECT_EQ(changed.Queries("_dmarc.reject.test"), askedBefore + 1);
}

TEST_F(DmarcRemote, CacheHoldsAtMostItsCapacity) {
    std::atomic<int> asked{0};
    ResolverOptions options = server_.Options();
    DmarcLookup lookup(
        [&](std::string_view name) {
            ++asked;
            return Resolver(options).LookUpTXT(name);
        },
        2);
    (void)lookup.PolicyFor("reject.test");  // one name
    (void)lookup.PolicyFor("none.test");    // a second
    int afterTwo = asked.load();
    (void)lookup.PolicyFor("reject.test");
    EXPECT_EQ(asked.load(), afterTwo);          // both kept
    (void)lookup.PolicyFor("quarantine.test");  // a third pushes one out
    (void)lookup.PolicyFor("reject.test");
    (void)lookup.PolicyFor("none.test");
    EXPECT_GT(asked.load(), afterTwo + 1);
}

}  // namespace
}  // namespace vorna
