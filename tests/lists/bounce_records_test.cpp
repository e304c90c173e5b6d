// Bounce records: what failures call for, judged without mail or a store.
#include "lists/bounce_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorna {
namespace {

constexpr int64_t kStart = 1'800'000'000;  // a day in 2027
constexpr int64_t kDay = kSecondsPerDay;

// Builds a failure on the given day after kStart for the given post. An empty host means the
// report named no receiving host, which also leaves nothing for a host-keyed incident to match.
BounceFailure Failure(int64_t day, uint32_t post, FailureClass c, std::string host = {}) {
    BounceFailure f;
    f.when = kStart + day * kDay;
    f.post = post;
    f.failureClass = c;
    f.host = std::move(host);
    return f;
}

// Reduces decisions to their kinds so that one assertion checks the whole sequence, including
// order and count.
std::vector<BounceDecision::Kind> Kinds(const std::vector<BounceDecision>& decisions) {
    std::vector<BounceDecision::Kind> kinds;
    for (const BounceDecision& d : decisions) kinds.push_back(d.kind);
    return kinds;
}

using Kind = BounceDecision::Kind;

// One member's failure history. Each pair is one failure on a post of its own; judgedOnDay is the
// day offset passed to JudgeBounces, and probe is the expected outcome.
struct FailureRun {
    const char* name;
    std::vector<std::pair<int64_t, FailureClass>> failures;  // day, class; one post each
    int64_t judgedOnDay;
    bool probe;
};

void PrintTo(const FailureRun& run, std::ostream* os) {
    *os << run.name;
}

class OneMembersFailures : public ::testing::TestWithParam<FailureRun> {};

TEST_P(OneMembersFailures, CallForAProbeOnlyWhenTheyAreManyAndLasting) {
    const FailureRun& run = GetParam();
    BounceBook book;
    BounceSettings settings;
    // Posts are numbered from 1 and increase, so no failure here is a duplicate. Even three
    // failures on day 0 are three distinct posts.
    uint32_t post = 1;
    for (const auto& [day, c] : run.failures)
        RecordFailure(book, settings, "ann@example.com", Failure(day, post++, c), "report");
    std::vector<BounceDecision> decisions =
        JudgeBounces(book, settings, kStart + run.judgedOnDay * kDay);
    // Only the first decision is checked. A run expecting no probe passes if the list is empty or
    // starts with anything else.
    bool probed = !decisions.empty() && decisions[0].kind == Kind::kProbe &&
                  decisions[0].address == "ann@example.com";
    EXPECT_EQ(probed, run.probe);
}

constexpr FailureClass kGone = FailureClass::kMailboxGone;
constexpr FailureClass kTemporary = FailureClass::kTemporary;
constexpr FailureClass kContent = FailureClass::kContent;
constexpr FailureClass kUnknown = FailureClass::kUnknown;
constexpr FailureClass kPolicy = FailureClass::kPolicy;

// The cases bound the rule. Three gone failures over days 0 to 5 probe, but the same three in one
// day or only two posts do not. Temporary failures need a span of eight days rather than five.
// Content failures never count, and by day 40 the day-0 to day-5 failures have aged out.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneMembersFailures,
    ::testing::Values(
        FailureRun{
            "gone_three_posts_over_five_days", {{0, kGone}, {2, kGone}, {5, kGone}}, 5, true},
        FailureRun{"gone_three_posts_in_one_day", {{0, kGone}, {0, kGone}, {0, kGone}}, 0, false},
        FailureRun{"gone_two_posts_only", {{0, kGone}, {5, kGone}}, 5, false},
        FailureRun{"temporary_three_posts_over_five_days",
                   {{0, kTemporary}, {2, kTemporary}, {5, kTemporary}},
                   5,
                   false},
        FailureRun{"temporary_persisting_eight_days",
                   {{0, kTemporary}, {4, kTemporary}, {8, kTemporary}},
                   8,
                   true},
        FailureRun{"unknown_and_gone_mixed_persisting",
                   {{0, kUnknown}, {4, kGone}, {8, kUnknown}},
                   8,
                   true},
        FailureRun{"content_never_counts", {{0, kContent}, {4, kContent}, {8, kContent}}, 8, false},
        FailureRun{"a_lone_policy_refusal_counts_only_persisting",
                   {{0, kPolicy}, {2, kPolicy}, {4, kPolicy}},
                   4,
                   false},
        FailureRun{"old_failures_are_forgotten", {{0, kGone}, {2, kGone}, {5, kGone}}, 40, false}));

// The same post 7 reported again for the address in other case is a duplicate. The book keeps one
// member with one failure, so addresses match regardless of case.
TEST(BounceRecords, TheSamePostCountsOnce) {
    BounceBook book;
    BounceSettings settings;
    EXPECT_EQ(RecordFailure(book, settings, "a@x.org", Failure(0, 7, kGone), "r"),
              RecordOutcome::kCounted);
    EXPECT_EQ(RecordFailure(book, settings, "A@X.ORG", Failure(1, 7, kGone), "r"),
              RecordOutcome::kDuplicate);
    ASSERT_EQ(book.members.size(), 1u);
    EXPECT_EQ(book.members[0].failures.size(), 1u);
}

// 300 members of one provider refused with 5.7.1 on three posts over three days.
TEST(BounceRecords, AProviderRefusingTheListIsOneIncidentAndScoresNobody) {
    BounceBook book;
    BounceSettings settings;
    std::vector<BounceDecision> all;
    // Three days of 300 refusals each give 900 failures over posts 1, 2 and 3, spread across four
    // hosts mx0 to mx3. Because the hosts vary, the incident is expected to key on the domain.
    for (int day = 0; day < 3; ++day) {
        for (int i = 0; i < 300; ++i) {
            std::string member = "m" + std::to_string(i) + "@bigmail.example";
            RecordFailure(book, settings, member,
                          Failure(day, uint32_t(day + 1), kPolicy,
                                  "mx" + std::to_string(i % 4) + ".bigmail.example"),
                          "5.7.1 policy mx: blocked for poor reputation");
        }
        for (const BounceDecision& d : JudgeBounces(book, settings, kStart + day * kDay + 3600)) {
            all.push_back(d);
            if (d.kind == Kind::kReportIncident) book.incidents[d.incident].reported = true;
        }
    }
    ASSERT_EQ(Kinds(all), std::vector<Kind>{Kind::kReportIncident});
    ASSERT_EQ(book.incidents.size(), 1u);
    EXPECT_EQ(book.incidents[0].key, "domain bigmail.example");
    EXPECT_EQ(book.incidents[0].failures, 900u);
    EXPECT_EQ(book.incidents[0].posts, 3u);
    EXPECT_NE(book.incidents[0].text.find("poor reputation"), std::string::npos);
    // Weeks later nobody has been probed or disabled.
    for (const BounceDecision& d : JudgeBounces(book, settings, kStart + 9 * kDay))
        EXPECT_NE(d.kind, Kind::kProbe);
}

// Four different domains refused by one receiving host give a host-keyed incident rather than four
// member records.
TEST(BounceRecords, OneReceivingHostRefusingManyDomainsIsAnIncidentToo) {
    BounceBook book;
    BounceSettings settings;
    for (int i = 0; i < 4; ++i)
        RecordFailure(book, settings, "u@d" + std::to_string(i) + ".example",
                      Failure(0, 1, kPolicy, "filter.hoster.example"), "5.7.1 listed");
    std::vector<BounceDecision> decisions = JudgeBounces(book, settings, kStart + 60);
    ASSERT_EQ(Kinds(decisions), std::vector<Kind>{Kind::kReportIncident});
    EXPECT_EQ(book.incidents[0].key, "host filter.hoster.example");
    // A later refusal there joins the open incident at once.
    EXPECT_EQ(RecordFailure(book, settings, "v@d9.example",
                            Failure(1, 2, kPolicy, "filter.hoster.example"), "5.7.1 listed"),
              RecordOutcome::kListsFault);
}

TEST(BounceRecords, AComplaintDisablesAtOnceWithoutAProbe) {
    BounceBook book;
    BounceSettings settings;
    EXPECT_EQ(
        RecordFailure(book, settings, "c@x.org", Failure(0, 1, FailureClass::kComplaint), "abuse"),
        RecordOutcome::kComplaint);
    std::vector<BounceDecision> decisions = JudgeBounces(book, settings, kStart);
    ASSERT_EQ(Kinds(decisions), std::vector<Kind>{Kind::kDisable});
    EXPECT_TRUE(decisions[0].complaint);
}

TEST(BounceRecords, AFailedProbeDisablesAndAQuietOneClearsEverything) {
    // Both outcomes start from the same history and probe, so the setup below runs twice.
    for (bool probeFails : {true, false}) {
        SCOPED_TRACE(probeFails ? "probe fails" : "probe quiet");
        BounceBook book;
        BounceSettings settings;
        for (int i = 0; i < 3; ++i)
            RecordFailure(book, settings, "p@x.org", Failure(i * 2, uint32_t(i + 1), kGone), "r");
        ASSERT_EQ(Kinds(JudgeBounces(book, settings, kStart + 5 * kDay)),
                  std::vector<Kind>{Kind::kProbe});
        // Probe posts carry kProbePostBit, which lets a later failure naming this post be
        // recognised as the probe's.
        uint32_t probe = kProbePostBit | 1;
        MarkProbeSent(book, "p@x.org", probe, kStart + 5 * kDay);
        // While a probe is outstanding, judging yields nothing.
        EXPECT_TRUE(JudgeBounces(book, settings, kStart + 5 * kDay + 60).empty());
        if (probeFails) {
            EXPECT_EQ(RecordFailure(book, settings, "p@x.org", Failure(6, probe, kGone), "r"),
                      RecordOutcome::kProbeFailed);
            std::vector<BounceDecision> d = JudgeBounces(book, settings, kStart + 6 * kDay);
            ASSERT_EQ(Kinds(d), std::vector<Kind>{Kind::kDisable});
            EXPECT_FALSE(d[0].complaint);
            // Disabled on day 6. The removal check is empty on day 35, 29 days after disabling,
            // and due on day 36, 30 days after, under default settings.
            MarkDisabled(book, "p@x.org", false, kStart + 6 * kDay);
            // Failures of a disabled member count nothing; after RemoveDays it is removed.
            EXPECT_EQ(RecordFailure(book, settings, "p@x.org", Failure(7, 9, kGone), "r"),
                      RecordOutcome::kIgnored);
            EXPECT_TRUE(Kinds(JudgeBounces(book, settings, kStart + 35 * kDay)).empty());
            EXPECT_EQ(Kinds(JudgeBounces(book, settings, kStart + 36 * kDay)),
                      std::vector<Kind>{Kind::kRemove});
        } else {
            // By day 8, three days after the probe with no failure, judging is empty and the
            // member's record has been dropped.
            EXPECT_TRUE(JudgeBounces(book, settings, kStart + 8 * kDay + 60).empty());
            EXPECT_EQ(book.Find("p@x.org"), nullptr);  // nothing left to remember
        }
    }
}

// Without keyed return paths a report names no post: a failure after the probe went out
// stands for the probe's, one from before it does not.
TEST(BounceRecords, WithoutKeyedReturnPathsAFailureAfterTheProbeIsTheProbes) {
    BounceBook book;
    BounceSettings settings;
    for (int i = 0; i < 3; ++i)
        RecordFailure(book, settings, "q@x.org", Failure(i * 2, 0, kGone), "r");
    ASSERT_EQ(Kinds(JudgeBounces(book, settings, kStart + 5 * kDay)),
              std::vector<Kind>{Kind::kProbe});
    MarkProbeSent(book, "q@x.org", kProbePostBit | 1, kStart + 5 * kDay);
    // Day 4 is before the probe was sent on day 5, so this is treated as an old post's report. Day
    // 6 is after, so it counts as the probe failing.
    EXPECT_EQ(RecordFailure(book, settings, "q@x.org", Failure(4, 0, kGone), "r"),
              RecordOutcome::kDuplicate);  // the report of a post before the probe
    EXPECT_EQ(RecordFailure(book, settings, "q@x.org", Failure(6, 0, kGone), "r"),
              RecordOutcome::kProbeFailed);
    EXPECT_EQ(Kinds(JudgeBounces(book, settings, kStart + 6 * kDay)),
              std::vector<Kind>{Kind::kDisable});
}

TEST(BounceRecords, ASummaryIsDueOncePerPeriodWhenSomethingHappened) {
    BounceBook book;
    BounceSettings settings;
    // The first judgment starts the summary period. An event on day 1 is not yet due on day 6 but
    // is due on day 7, seven days after the start.
    EXPECT_TRUE(JudgeBounces(book, settings, kStart).empty());  // starts the clock
    book.AddEvent(kStart + kDay, "x@y.org: delivery disabled (5.1.1)");
    EXPECT_TRUE(JudgeBounces(book, settings, kStart + 6 * kDay).empty());
    EXPECT_EQ(Kinds(JudgeBounces(book, settings, kStart + 7 * kDay)),
              std::vector<Kind>{Kind::kSummary});
}

TEST(BounceRecords, TheStoredFormReadsBackAndABrokenLineIsRefused) {
    BounceBook book;
    BounceSettings settings;
    // A non-default counter, to check it survives the round trip.
    book.nextPost = 42;
    // The report holds a tab, CR and LF. It reads back as "5.1.1 gone  now", each of the three
    // characters having become a space.
    RecordFailure(book, settings, "a@x.org", Failure(0, 3, kGone, "mx.x.org"),
                  "5.1.1\tgone\r\nnow");
    RecordFailure(book, settings, "b@y.org", Failure(1, 4, FailureClass::kComplaint), "abuse");
    MarkDisabled(book, "b@y.org", true, kStart + kDay);
    // Three policy refusals judged on day 2 open the one incident the read-back book must contain.
    for (int i = 0; i < 3; ++i)
        RecordFailure(book, settings, "u" + std::to_string(i) + "@z.org", Failure(2, 5, kPolicy),
                      "5.7.1 no");
    JudgeBounces(book, settings, kStart + 2 * kDay);
    book.AddEvent(kStart, "something\twith a tab");
    std::string text = SerialiseBounceBook(book);

    BounceBook read;
    std::string problem;
    ASSERT_TRUE(ParseBounceBook(text, read, &problem)) << problem;
    // Serialising the parsed book must reproduce the text byte for byte, so every field read is
    // also written back.
    EXPECT_EQ(SerialiseBounceBook(read), text);
    EXPECT_EQ(read.nextPost, 42u);
    ASSERT_NE(read.Find("b@y.org"), nullptr);
    EXPECT_EQ(read.Find("b@y.org")->state, BounceState::kDisabled);
    EXPECT_TRUE(read.Find("b@y.org")->complaint);
    EXPECT_EQ(read.Find("a@x.org")->lastReport, "5.1.1 gone  now");
    EXPECT_EQ(read.incidents.size(), 1u);

    // Each input must be refused, from empty text and a wrong header to a truncated member line
    // and records that do not fit a valid book.
    for (const char* broken : {"", "something else\n", "vorna-bounces 1\nmember\tonly\n",
                               "vorna-bounces 1\nfailure\tnobody@x\t1\t1\tmailbox-gone\t0\t\n",
                               "vorna-bounces 1\npost\t1\t1\tx\t0\n"}) {
        BounceBook b;
        EXPECT_FALSE(ParseBounceBook(broken, b, &problem)) << broken;
    }
}

}  // namespace
}  // namespace vorna
