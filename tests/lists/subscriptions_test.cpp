// Subscription changes and pending confirmations with an injected clock: the policy rules,
// the store written at once (and nothing changed when it cannot be), the hour count and
// expiry, and the pending file that outlives the process.
#include "lists/subscriptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>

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
        s.code = [](std::string_view stamp, std::string_view address) {
            return std::string(32, 'a');
        };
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

    test::TempDir dir_;
    ListPtr list_;
    int64_t now_ = kStart;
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
    ASSERT_TRUE(s.AddPendingConfirmation(*list_, Code('b'), true, kOrdinaryMember, "b@x", none_));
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
    ASSERT_TRUE(s.AddPendingConfirmation(*list_, Code('c'), true, kOrdinaryMember, "c@x", none_));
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
        ASSERT_TRUE(before.AddPendingConfirmation(*list_, Code('d'), true, kReceivesMail, "d@x",
                                                  OpenLanguage(kLanguageStem, "de")));
        ASSERT_TRUE(before.AddPendingConfirmation(*list_, Code('e'), false, 0, "e@x", none_));
    }
    std::string file = Make().PendingFileName("t");
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A damaged line is skipped; the others still count.
    test::WriteFile(file, test::ReadFile(file) + "123 S 3 zz not-a-line\n\x01\n");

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
    // A subscription confirmed for an address that became a member meanwhile fails.
    ASSERT_TRUE(
        after.AddPendingConfirmation(*list_, Code('f'), true, kOrdinaryMember, "d@x", none_));
    EXPECT_EQ(after.Confirm(*list_, true, Code('f'), language), ConfirmOutcome::kRefused);
}

TEST_F(SubscriptionsTest, NoRequestWithoutARequestFileOrACode) {
    Subscriptions s = Make();
    std::string code;
    EXPECT_FALSE(s.RequestConfirmation(*list_, "a@x", "a@x", none_, true, code));
    list_->confirmationRequest = "request.txt";
    SubscriptionSettings noKey;
    noKey.dataDirectory = dir_.Path();
    EXPECT_FALSE(Subscriptions(noKey).RequestConfirmation(*list_, "a@x", "a@x", none_, true, code));
    EXPECT_TRUE(code.empty());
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
