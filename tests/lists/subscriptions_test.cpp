// Subscription changes and pending confirmations with an injected clock: the policy rules,
// the store written at once (and nothing changed when it cannot be), the hour count and
// expiry, and the pending file that outlives the process.
#include "lists/subscriptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

#include "lists/confirmation_budget.h"
#include "lists/list_table.h"
#include "lists/member_store.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kStart = 500000 * kHour;  // a whole hour

class SubscriptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetLanguageDirectory(VORNA_SOURCE_DIR "/data");
        test::UseStore(dir_ / "VORNA.TNI", true);
        ConfigHandle store = ConfigCreate(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigWriteString(store, "t", "language", "en"));
        ASSERT_TRUE(ConfigClose(store));
        list_ = CreateList("t");
        list_->owners->AddMember("owner@x", kOrdinaryMember);
        list_->confirmationHours = 24;
        list_->confirmationRequest.clear();  // no mail in these tests
    }
    Subscriptions Make() {
        SubscriptionSettings s;
        s.dataDirectory = dir_.Path();
        s.clock = [this] { return now_; };
        s.code = [](std::string_view, std::string_view, std::string_view) {
            return std::string(32, 'a');
        };
        s.mailsPerDay = mailsPerDay_;
        return Subscriptions(s);
    }
    std::vector<std::string> Stored() {
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        EXPECT_TRUE(store);
        MemberSet set;
        LoadMemberSet(store, "t", "Members", set);
        EXPECT_TRUE(ConfigClose(store));
        std::vector<std::string> out;
        for (const Member& m : set.Entries()) out.push_back(m.address);
        return out;
    }
    std::vector<std::string> InMemory() {
        std::vector<std::string> out;
        for (const Member& m : list_->members->Entries()) out.push_back(m.address);
        return out;
    }
    static std::string Code(char c) { return std::string(32, c); }
    // A subscription request for the address, asked by the requester (the address itself
    // when none is given).
    static PendingOutcome Ask(Subscriptions& s, ListRecord& list, const std::string& code,
                              const std::string& address, const std::string& requester = "") {
        return s.AddPendingConfirmation(list, requester.empty() ? address : requester, code, true,
                                        kOrdinaryMember, address, LanguageHandle());
    }

    test::TempDir dir_;
    ListPtr list_;
    int64_t now_ = kStart;
    uint32_t mailsPerDay_ = 100;  // the daily allowance is tested on its own
    LanguageHandle none_;
};

TEST_F(SubscriptionsTest, PolicyDecidesAndTheStoreFollowsAtOnce) {
    Subscriptions s = Make();
    list_->enableLongSubscribe = false;
    list_->enableLongUnsubscribe = false;
    EXPECT_EQ(s.AddSubscriber(none_, "me@x", *list_, "ME@x", kOrdinaryMember),
              ChangeOutcome::kChanged);  // self, letters a-z compared without case
    EXPECT_EQ(s.AddSubscriber(none_, "me@x", *list_, "other@x", kOrdinaryMember),
              ChangeOutcome::kRefused);
    EXPECT_EQ(s.AddSubscriber(none_, "OWNER@x", *list_, "d@x", kDigest | kMayPost),
              ChangeOutcome::kChanged);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"ME@x", "d@x"}));
    EXPECT_EQ(list_->memberCount, 2u);
    EXPECT_EQ(list_->digestMembers, 1u);
    EXPECT_EQ(s.RemoveSubscriber(none_, "me@x", *list_, "d@x"), ChangeOutcome::kRefused);
    EXPECT_EQ(s.RemoveSubscriber(none_, "owner@x", *list_, "d@x"), ChangeOutcome::kChanged);
    EXPECT_EQ(s.RemoveSubscriber(none_, "nobody@x", *list_, "nobody@x"), ChangeOutcome::kChanged);
    EXPECT_EQ(list_->memberCount, 1u);  // counts follow what was really removed
    EXPECT_EQ(list_->digestMembers, 0u);
    EXPECT_EQ(Stored(), std::vector<std::string>{"ME@x"});
    EXPECT_EQ(InMemory(), Stored());
}

// vornactl (or an editor) changed the stored members after the list was read: a change
// made here keeps theirs, and the list then serves the set as stored.
TEST_F(SubscriptionsTest, AChangeKeepsWhatAnotherWriterStoredMeanwhile) {
    Subscriptions s = Make();
    ASSERT_EQ(s.AddSubscriber(none_, "a@x", *list_, "a@x", kOrdinaryMember),
              ChangeOutcome::kChanged);
    auto storeOutside = [this](const std::vector<std::pair<std::string, MemberFlags>>& entries) {
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        MemberSet set;
        for (const auto& [address, flags] : entries) set.AddMember(address, flags);
        ASSERT_TRUE(StoreMemberSet(store, "t", "Members", set));
        ASSERT_TRUE(ConfigClose(store));
    };
    storeOutside({{"a@x", kOrdinaryMember}, {"ctl@x", kDigest}, {"x@y,z@w", kOrdinaryMember}});
    EXPECT_EQ(s.AddSubscriber(none_, "b@x", *list_, "b@x", kOrdinaryMember),
              ChangeOutcome::kChanged);
    // The entry that is no plain address stays where its writer put it, but gets no mail.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"a@x", "ctl@x", "x@y,z@w", "b@x"}));
    EXPECT_EQ(InMemory(), (std::vector<std::string>{"a@x", "ctl@x", "b@x"}));
    EXPECT_EQ(list_->memberCount, 3u);
    EXPECT_EQ(list_->digestMembers, 1u);

    // Outside a@x leaves and d@x comes while b@x leaves here; then e@x is added outside
    // and here at once, and is not doubled.
    storeOutside({{"ctl@x", kDigest}, {"b@x", kOrdinaryMember}, {"d@x", kOrdinaryMember}});
    EXPECT_EQ(s.RemoveSubscriber(none_, "b@x", *list_, "b@x"), ChangeOutcome::kChanged);
    storeOutside({{"ctl@x", kDigest}, {"d@x", kOrdinaryMember}, {"e@x", kOrdinaryMember}});
    EXPECT_EQ(s.AddSubscriber(none_, "e@x", *list_, "e@x", kOrdinaryMember),
              ChangeOutcome::kChanged);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"ctl@x", "d@x", "e@x"}));
    EXPECT_EQ(InMemory(), Stored());
    EXPECT_EQ(list_->memberCount, 3u);
}

TEST_F(SubscriptionsTest, AStoreThatCannotBeWrittenChangesNothing) {
    Subscriptions s = Make();
    ASSERT_EQ(s.AddSubscriber(none_, "a@x", *list_, "a@x", kOrdinaryMember),
              ChangeOutcome::kChanged);
    ASSERT_EQ(Ask(s, *list_, Code('b'), "b@x"), PendingOutcome::kTaken);
    test::UseStore(dir_ / "missing/VORNA.TNI", true);
    EXPECT_EQ(s.AddSubscriber(none_, "c@x", *list_, "c@x", kOrdinaryMember),
              ChangeOutcome::kStoreFailed);
    EXPECT_EQ(s.RemoveSubscriber(none_, "a@x", *list_, "a@x"), ChangeOutcome::kStoreFailed);
    std::string language;
    EXPECT_EQ(s.Confirm(*list_, true, Code('b'), language), ConfirmOutcome::kStoreFailed);
    EXPECT_EQ(InMemory(), std::vector<std::string>{"a@x"});
    EXPECT_EQ(list_->memberCount, 1u);
    // Once the store can be written again, the same confirmation goes through.
    test::UseStore(dir_ / "VORNA.TNI", true);
    EXPECT_EQ(s.Confirm(*list_, true, Code('b'), language), ConfirmOutcome::kChanged);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"a@x", "b@x"}));
}

struct ExpiryCase {
    const char* name;
    int64_t requestedAt;  // seconds after kStart
    int64_t confirmedAt;
    bool accepted;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) {
    *os << c.name;
}

class Expiry : public SubscriptionsTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(Expiry, AfterConfTimeHours) {
    const ExpiryCase& c = GetParam();
    Subscriptions s = Make();
    now_ = kStart + c.requestedAt;
    ASSERT_EQ(Ask(s, *list_, Code('c'), "c@x"), PendingOutcome::kTaken);
    now_ = kStart + c.confirmedAt;
    std::string language;
    EXPECT_EQ(s.Confirm(*list_, true, Code('c'), language) == ConfirmOutcome::kChanged, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Expiry,
    ::testing::Values(ExpiryCase{"at_once", 0, 0, true},
                      ExpiryCase{"hour_h_plus_24", 0, 24 * kHour, true},
                      ExpiryCase{"last_second_rounding_to_h_plus_24", 0, 24 * kHour + 1799, true},
                      ExpiryCase{"rounding_to_h_plus_25", 0, 24 * kHour + 1800, false},
                      ExpiryCase{"hour_h_plus_25", 0, 25 * kHour, false},
                      ExpiryCase{"asked_late_in_the_hour", 1800, 25 * kHour + 1799, true},
                      ExpiryCase{"a_clock_that_went_back", 10 * kHour, 0, true}),
    [](const ::testing::TestParamInfo<ExpiryCase>& info) { return info.param.name; });

TEST_F(SubscriptionsTest, PendingRequestsOutliveTheProcessAndAreUsedOnce) {
    {
        Subscriptions before = Make();
        ASSERT_EQ(before.AddPendingConfirmation(*list_, "d@x", Code('d'), true, kReceivesMail,
                                                "d@x", OpenLanguage(kLanguageStem, "de")),
                  PendingOutcome::kTaken);
        ASSERT_EQ(before.AddPendingConfirmation(*list_, "m@x", Code('e'), false, 0, "e@x", none_),
                  PendingOutcome::kTaken);
    }
    std::string file = Make().PendingFileName("t");
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Each request records who asked for it and when.
    std::string content = test::ReadFile(file);
    EXPECT_NE(content.find(" e@x m@x " + std::to_string(kStart) + "\n"), std::string::npos)
        << content;
    // A damaged line is skipped; the others still count, also a line written before
    // requests recorded their requester (its code, made without the list, still confirms).
    uint32_t expires = static_cast<uint32_t>(kStart / kHour + 24);
    test::WriteFile(file, content + "123 S 3 zz not-a-line\n\x01\n" + std::to_string(expires) +
                              " S 3 " + Code('9') + " en old@x\n");

    Subscriptions after = Make();  // a restart
    std::string language;
    EXPECT_EQ(after.Confirm(*list_, true, std::string(32, 'D'), language),
              ConfirmOutcome::kNoRequest);  // codes compare exactly
    EXPECT_EQ(after.Confirm(*list_, false, Code('d'), language), ConfirmOutcome::kNoRequest);
    EXPECT_EQ(after.Confirm(*list_, true, Code('d'), language), ConfirmOutcome::kChanged);
    EXPECT_EQ(language, "de");
    EXPECT_EQ(list_->members->FlagsOf("d@x"), kReceivesMail);
    EXPECT_EQ(after.Confirm(*list_, true, Code('d'), language), ConfirmOutcome::kNoRequest);
    EXPECT_TRUE(language.empty());
    EXPECT_EQ(after.Confirm(*list_, true, Code('9'), language), ConfirmOutcome::kChanged);
    EXPECT_TRUE(list_->members->IsMember("old@x"));
    // A subscription confirmed for an address that became a member meanwhile fails.
    ASSERT_EQ(Ask(after, *list_, Code('f'), "d@x"), PendingOutcome::kTaken);
    EXPECT_EQ(after.Confirm(*list_, true, Code('f'), language), ConfirmOutcome::kRefused);
}

TEST_F(SubscriptionsTest, NoRequestWithoutARequestFileOrACode) {
    Subscriptions s = Make();
    EXPECT_EQ(s.RequestConfirmation(*list_, "a@x", "a@x", none_, true, kOrdinaryMember),
              PendingOutcome::kNotSetUp);
    // A request file that is named but not there: the request could not be confirmed.
    list_->confirmationRequest = dir_ / "request.txt";
    EXPECT_EQ(s.RequestConfirmation(*list_, "a@x", "a@x", none_, true, kOrdinaryMember),
              PendingOutcome::kNotSetUp);
    test::WriteFile(dir_ / "request.txt", "Subject: %X\r\n\r\nSend %X.\r\n");
    SubscriptionSettings noKey;
    noKey.dataDirectory = dir_.Path();
    EXPECT_EQ(Subscriptions(noKey).RequestConfirmation(*list_, "a@x", "a@x", none_, true,
                                                       kOrdinaryMember),
              PendingOutcome::kNotSetUp);
    EXPECT_FALSE(test::Exists(s.PendingFileName("t")));  // nothing kept either
}

struct OnePendingCase {
    const char* name;
    int64_t askedAgainAt;  // seconds after the first request
    bool subscribe;
    const char* requester;
    PendingOutcome expected;
};

void PrintTo(const OnePendingCase& c, std::ostream* os) {
    *os << c.name;
}

class OnePending : public SubscriptionsTest,
                   public ::testing::WithParamInterface<OnePendingCase> {};

// One pending request per address and list, whoever asks and for either change: a flood
// of requests reaches the address once, and again only once the first has expired.
TEST_P(OnePending, PerAddressAndListUntilItExpires) {
    const OnePendingCase& c = GetParam();
    Subscriptions s = Make();
    ASSERT_EQ(Ask(s, *list_, Code('a'), "v@x", "m@x"), PendingOutcome::kTaken);
    now_ = kStart + c.askedAgainAt;
    EXPECT_EQ(s.AddPendingConfirmation(*list_, c.requester, Code('b'), c.subscribe, kOrdinaryMember,
                                       "V@x", none_),
              c.expected);
    // Refused, the first request is still there to confirm.
    std::string language;
    if (c.expected != PendingOutcome::kTaken) {
        EXPECT_EQ(s.Confirm(*list_, true, Code('a'), language), ConfirmOutcome::kChanged);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnePending,
    ::testing::Values(
        OnePendingCase{"same_second", 0, true, "m@x", PendingOutcome::kAlreadyPending},
        OnePendingCase{"another_requester", 60, true, "n@x", PendingOutcome::kAlreadyPending},
        OnePendingCase{"the_address_itself", 3599, true, "v@x", PendingOutcome::kAlreadyPending},
        OnePendingCase{"the_other_change", 600, false, "v@x", PendingOutcome::kAlreadyPending},
        OnePendingCase{"an_hour_on", 3600, true, "v@x", PendingOutcome::kAlreadyPending},
        OnePendingCase{"the_last_valid_hour", 24 * kHour, true, "v@x",
                       PendingOutcome::kAlreadyPending},
        OnePendingCase{"a_clock_set_back", -3600, true, "v@x", PendingOutcome::kAlreadyPending},
        OnePendingCase{"once_it_expired", 25 * kHour, true, "v@x", PendingOutcome::kTaken}),
    [](const ::testing::TestParamInfo<OnePendingCase>& info) { return info.param.name; });

// The day's allowance counts over every list and outlives the process; the request that
// is refused for it leaves nothing pending.
TEST_F(SubscriptionsTest, AnAddressGetsItsDailyRequestsOverAllLists) {
    mailsPerDay_ = 2;
    ListPtr second = CreateList("u");
    second->confirmationHours = 24;
    ListPtr third = CreateList("w");
    third->confirmationHours = 24;
    {
        Subscriptions s = Make();
        EXPECT_EQ(Ask(s, *list_, Code('1'), "v@x", "m@x"), PendingOutcome::kTaken);
        EXPECT_EQ(Ask(s, *second, Code('2'), "V@X", "n@x"), PendingOutcome::kTaken);
        EXPECT_EQ(Ask(s, *third, Code('3'), "v@x", "o@x"), PendingOutcome::kDailyLimit);
        EXPECT_EQ(Ask(s, *third, Code('4'), "w@x", "o@x"), PendingOutcome::kTaken);  // another
    }
    Subscriptions after = Make();  // a restart
    std::string language;
    ASSERT_EQ(after.Confirm(*list_, true, Code('1'), language), ConfirmOutcome::kChanged);
    EXPECT_EQ(after.Confirm(*third, true, Code('3'), language), ConfirmOutcome::kNoRequest);
    // Nothing pending on the first list now, but the day's two are spent.
    EXPECT_EQ(after.AddPendingConfirmation(*list_, "m@x", Code('5'), false, 0, "v@x", none_),
              PendingOutcome::kDailyLimit);
    now_ += 24 * kHour - 1;
    EXPECT_EQ(Ask(after, *third, Code('6'), "v@x", "o@x"), PendingOutcome::kDailyLimit);
    now_ += 1;  // a day after the first two
    EXPECT_EQ(Ask(after, *third, Code('6'), "v@x", "o@x"), PendingOutcome::kTaken);
}

struct BudgetStep {
    int64_t at;  // seconds after kStart
    const char* address;
    BudgetOutcome expected;
};

struct BudgetCase {
    const char* name;
    uint32_t perDay;
    std::vector<BudgetStep> steps;
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
    *os << c.name;
}

class Budget : public ::testing::TestWithParam<BudgetCase> {};

// Each step is taken by a fresh instance (as after a restart) reading the same file.
TEST_P(Budget, CountsTheLastDay) {
    const BudgetCase& c = GetParam();
    test::TempDir dir;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const BudgetStep& step = c.steps[i];
        ConfirmationBudget budget(dir / "ConfirmationMails.txt");
        EXPECT_EQ(budget.Take(step.address, kStart + step.at, c.perDay), step.expected)
            << "step " << i;
    }
}

constexpr int64_t kDay = 24 * kHour;

INSTANTIATE_TEST_SUITE_P(
    Table, Budget,
    ::testing::Values(BudgetCase{"three_then_refused_and_told_once",
                                 3,
                                 {{0, "v@x", BudgetOutcome::kTaken},
                                  {10, "v@x", BudgetOutcome::kTaken},
                                  {20, "V@x", BudgetOutcome::kTaken},
                                  {30, "v@x", BudgetOutcome::kSpentFirst},
                                  {40, "v@x", BudgetOutcome::kSpent},
                                  {50, "w@x", BudgetOutcome::kTaken}}},
                      BudgetCase{"a_day_after_the_first_one_more",
                                 2,
                                 {{0, "v@x", BudgetOutcome::kTaken},
                                  {kHour, "v@x", BudgetOutcome::kTaken},
                                  {kDay - 1, "v@x", BudgetOutcome::kSpentFirst},
                                  {kDay, "v@x", BudgetOutcome::kTaken},
                                  {kDay + 1, "v@x", BudgetOutcome::kSpent},
                                  {kDay + kHour, "v@x", BudgetOutcome::kTaken}}},
                      BudgetCase{"told_again_the_next_day",
                                 1,
                                 {{0, "v@x", BudgetOutcome::kTaken},
                                  {1, "v@x", BudgetOutcome::kSpentFirst},
                                  {kDay - 1, "v@x", BudgetOutcome::kSpent},
                                  {kDay + 1, "v@x", BudgetOutcome::kTaken},
                                  {kDay + 2, "v@x", BudgetOutcome::kSpentFirst}}},
                      BudgetCase{"a_clock_set_back_still_counts",
                                 1,
                                 {{kHour, "v@x", BudgetOutcome::kTaken},
                                  {0, "v@x", BudgetOutcome::kSpentFirst}}}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

// A count that cannot be read mails nothing; a damaged line counts for nobody.
TEST(BudgetFile, UnreadableRefusesAndDamagedLinesAreSkipped) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "ConfirmationMails.txt");
    EXPECT_EQ(ConfirmationBudget(dir / "ConfirmationMails.txt").Take("v@x", kStart, 3),
              BudgetOutcome::kStoreFailed);
    std::filesystem::remove(dir / "ConfirmationMails.txt");
    std::string now = std::to_string(kStart);
    test::WriteFile(dir / "ConfirmationMails.txt", "# comment\nv@x 0 " + now +
                                                       " zz\nbad,address 0 " + now + "\nw@x 0 " +
                                                       now + " " + now + "\n");
    ConfirmationBudget budget(dir / "ConfirmationMails.txt");
    EXPECT_EQ(budget.Take("v@x", kStart + 1, 1), BudgetOutcome::kTaken);
    EXPECT_EQ(budget.Take("w@x", kStart + 1, 2), BudgetOutcome::kSpentFirst);
    struct stat info;
    ASSERT_EQ(stat((dir / "ConfirmationMails.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SubscriptionsTest, EachRequesterHasABoundThatHoldsUpNobodyElse) {
    Subscriptions s = Make();
    const std::string hex = "0123456789abcdef";
    for (size_t i = 0; i < kPendingPerRequester; ++i) {
        ASSERT_EQ(Ask(s, *list_, Code(hex[i]), "v" + std::to_string(i) + "@x", "m@x"),
                  PendingOutcome::kTaken);
    }
    EXPECT_EQ(Ask(s, *list_, Code('f'), "w@x", "M@x"), PendingOutcome::kRequesterLimit);
    EXPECT_EQ(Ask(s, *list_, Code('f'), "w@x", "n@x"), PendingOutcome::kTaken);
    ListPtr other = CreateList("u");  // the bound is per list
    other->confirmationHours = 24;
    EXPECT_EQ(Ask(s, *other, Code('f'), "y@x", "m@x"), PendingOutcome::kTaken);
    // A request confirmed gives its place back; so do requests that expired.
    std::string language;
    ASSERT_EQ(s.Confirm(*list_, true, Code('0'), language), ConfirmOutcome::kChanged);
    EXPECT_EQ(Ask(s, *list_, Code('e'), "y@x", "m@x"), PendingOutcome::kTaken);
    EXPECT_EQ(Ask(s, *list_, Code('e'), "z@x", "m@x"), PendingOutcome::kRequesterLimit);
    now_ += 25 * kHour;
    EXPECT_EQ(Ask(s, *list_, Code('e'), "z@x", "m@x"), PendingOutcome::kTaken);
}

// A full list refuses the newcomer instead of dropping the request that expires first.
TEST_F(SubscriptionsTest, AFloodNeverPushesOutARealRequest) {
    Subscriptions s = Make();
    ASSERT_EQ(Ask(s, *list_, Code('1'), "real@x"), PendingOutcome::kTaken);
    now_ += kHour;  // the flood comes later, so the real request expires first
    std::string file = s.PendingFileName("t");
    std::string content = test::ReadFile(file);
    std::string expires = std::to_string((now_ + 1800) / kHour + 24);
    for (size_t i = 1; i < kPendingConfirmationLimit; ++i) {
        std::string n = std::to_string(i);
        content += expires + " S 3 " + Code('f') + " en flood" + n + "@x sender" + n + "@x " +
                   std::to_string(now_) + "\n";
    }
    test::WriteFile(file, content);
    EXPECT_EQ(Ask(s, *list_, Code('2'), "late@x"), PendingOutcome::kListFull);
    std::string language;
    EXPECT_EQ(s.Confirm(*list_, true, Code('1'), language), ConfirmOutcome::kChanged);
    EXPECT_EQ(Ask(s, *list_, Code('2'), "late@x"), PendingOutcome::kTaken);  // a place is free
    EXPECT_EQ(Ask(s, *list_, Code('3'), "later@x"), PendingOutcome::kListFull);
}

// A count of as many addresses as it keeps refuses a newcomer, not the ones it holds.
TEST(BudgetFile, AFullCountRefusesOnlyNewAddresses) {
    test::TempDir dir;
    std::string now = std::to_string(kStart);
    std::string content;
    for (size_t i = 0; i < kConfirmationBudgetAddressLimit; ++i)
        content += "a" + std::to_string(i) + "@x 0 " + now + "\n";
    test::WriteFile(dir / "ConfirmationMails.txt", content);
    ConfirmationBudget budget(dir / "ConfirmationMails.txt");
    EXPECT_EQ(budget.Take("new@x", kStart + 1, 3), BudgetOutcome::kFull);
    EXPECT_EQ(budget.Take("a7@x", kStart + 1, 3), BudgetOutcome::kTaken);
    // A day on, the old entries no longer count, and make room.
    EXPECT_EQ(budget.Take("new@x", kStart + kDay + 1, 3), BudgetOutcome::kTaken);
}

TEST(SubscriptionFiles, ListNamesStayInsideTheDataDirectory) {
    SubscriptionSettings s;
    s.dataDirectory = "/data";
    Subscriptions subscriptions(s);
    EXPECT_EQ(subscriptions.PendingFileName("MyList"), "/data/Pending.mylist.txt");
    EXPECT_EQ(subscriptions.PendingFileName("../x"), "/data/Pending.x-2e2e2f78.txt");
    EXPECT_EQ(subscriptions.PendingFileName("a\\b"), "/data/Pending.x-615c62.txt");
}

TEST(AttributeText, NamesTheKind) {
    EXPECT_EQ(AttributeText(kOrdinaryMember), "");
    EXPECT_EQ(AttributeText(kReceivesMail), " (readonly)");
    EXPECT_EQ(AttributeText(kMayPost), " (writeonly)");
    EXPECT_EQ(AttributeText(kDigest | kMayPost), " (digest)");
    EXPECT_EQ(AttributeText(kDigest), " (digest, readonly)");
}

}  // namespace
}  // namespace vorna
