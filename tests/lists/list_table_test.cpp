// Lists from the store: first load and reload with the "changed" handshake, the older
// owner and subscription keys, removal by the list checker, and the look-ups commands use.
#include "lists/list_table.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <thread>
#include <utility>

#include "config/key_reader.h"
#include "lists/list_record.h"
#include "lists/member_store.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh temp directory whose store holds only $SYS MailDomain; list lookups are
// free functions. Each test names its lists with its own prefix (t1, t2, …).
class Lists : public ::testing::Test {
  protected:
    void SetUp() override {
        test::UseStore(dir_ / "VORNA.TNI", true);
        test::UseListSettings("example.org", 1);
        ConfigHandle store = ConfigCreate(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "MailDomain", "example.org"));
        ASSERT_TRUE(ConfigClose(store));
    }

    // Opens the store for one edit.
    template <typename Edit>
    void EditStore(Edit edit) {
        // The edit runs between open and close. An ASSERT inside the lambda returns only from the
        // lambda, so the close below still runs.
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        edit(store);
        ASSERT_TRUE(ConfigClose(store));
    }

    // All given addresses are stored as the list's "Members" key in one write.
    static void AddMembers(const ConfigHandle& store, const std::string& list,
                           const std::vector<std::pair<std::string, MemberFlags>>& members) {
        MemberSet set;
        for (const auto& [address, flags] : members) set.AddMember(address, flags);
        ASSERT_TRUE(StoreMemberSet(store, list, "Members", set));
    }

    test::TempDir dir_;
};

TEST_F(Lists, FirstLoadReadsEveryKeyWithItsDefaults) {
    EditStore([](const ConfigHandle& s) {
        // d@x counts both in memberCount (2) and in digestMembers (1).
        AddMembers(s, "t1alpha", {{"a@x", kOrdinaryMember}, {"d@x", kDigest | kMayPost}});
        // The identity name keeps the first eight characters: "alphabetical" becomes "alphabet".
        ASSERT_TRUE(ConfigWriteString(s, "t1alpha", "Abbreviation", "alphabetical"));
        ASSERT_TRUE(ConfigWriteVar(s, "t1alpha", "interval", uint32_t{60}));
        ASSERT_TRUE(ConfigWriteVar(s, "t1alpha", "IsModerated", true));
        // The owner lookup ignores case; "OWNER@x" is accepted below.
        ASSERT_TRUE(ConfigWriteString(s, "t1alpha", "ListOwner", "owner@x"));
        // ControlledSubs TRUE turns subscribing off, and the reader deletes the key from the
        // store.
        ASSERT_TRUE(ConfigWriteVar(s, "t1alpha", "ControlledSubs", true));
        // t1beta has no ListOwner, so this value supplies the owner.
        ASSERT_TRUE(ConfigWriteString(s, "t1beta", "Moderator", "mod@x"));
        // An interval of 0 is read as 1.
        ASSERT_TRUE(ConfigWriteVar(s, "t1gamma", "interval", uint32_t{0}));
    });
    RefreshLists();
    // The lookup ignores case; the record keeps the stored name "t1alpha".
    ListPtr alpha = FindList("T1ALPHA");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->name, "t1alpha");
    EXPECT_EQ(alpha->address, "t1alpha@example.org");
    EXPECT_EQ(alpha->interval, 60u);
    EXPECT_TRUE(alpha->moderated);
    EXPECT_EQ(alpha->memberCount, 2u);
    EXPECT_EQ(alpha->digestMembers, 1u);
    EXPECT_EQ(alpha->identity.name, "alphabet");
    EXPECT_EQ(alpha->charset, "iso-8859-1");
    EXPECT_EQ(alpha->confirmationHours, 24u);
    EXPECT_EQ(alpha->confirmationRequest, "Canned\\en\\SampleConfReqMessage.txt");
    EXPECT_FALSE(alpha->enableSubscribe);  // ControlledSubs TRUE
    EXPECT_FALSE(alpha->enableLongSubscribe);
    EXPECT_TRUE(alpha->enableWho);
    EXPECT_TRUE(IsOwner("OWNER@x", *alpha));
    EXPECT_EQ(alpha->owners->FlagsOf("owner@x"), kOrdinaryMember);
    EXPECT_TRUE(IsListMember("a@X", *alpha));
    ListPtr beta = FindList("t1beta");
    ASSERT_NE(beta, nullptr);
    EXPECT_TRUE(IsOwner("mod@x", *beta));  // "Moderator" stands in when "ListOwner" is missing
    // With no Abbreviation, the identity name is eight spaces, the same as ListIdentityName("").
    EXPECT_EQ(beta->identity.name, "        ");
    // An interval missing on first load gets 180.
    EXPECT_EQ(beta->interval, 180u);
    ASSERT_NE(FindList("t1gamma"), nullptr);
    EXPECT_EQ(FindList("t1gamma")->interval, 1u);  // 0 would check the mailbox without a pause
    EXPECT_EQ(NotSubscribedFile(), "Canned\\en\\NotSubscribed.txt");
    // ControlledSubs is gone from the store.
    ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
    size_t size = 0;
    // A false result here means the key no longer exists.
    EXPECT_FALSE(ConfigItemSize(store, "t1alpha", "ControlledSubs", size));
    ASSERT_TRUE(ConfigClose(store));
}

// Every key the list reader asks for is in the key table: a misspelt name there would read
// nothing, for ever, and no check would tell.
TEST_F(Lists, TheReaderAsksOnlyForKeysOfTheTable) {
    // ControlledSubs is set so the reader also takes the path for that older key.
    EditStore([](const ConfigHandle& s) {
        AddMembers(s, "t7names", {{"a@x", kOrdinaryMember}});
        ASSERT_TRUE(ConfigWriteVar(s, "t7names", "ControlledSubs", true));
    });
    RefreshLists();  // checks the store and gives advice, too
    ASSERT_NE(FindList("t7names"), nullptr);
    for (const std::string& name : KeyNamesOutsideTheTable())
        ADD_FAILURE() << "read but not in the key table: " << name;
}

// A new list's values for keys it keeps at a reload are the record's own; they must be
// the table's defaults, which the manual page and "vornactl check" show.
TEST(ListRecordDefaults, AreTheKeyTables) {
    // The defaults come from the record's own initialisers.
    ListRecord fresh;
    ConfigHandle none;  // every key missing
    // The reader answers from the list key table, because the store handle holds no key.
    TableKeyReader table(none, "none", ListKeys());
    // Each value starts different from the record's (held+1, !held, held+"?"), so it passes only
    // if the reader writes the table default over it. For example, if held is 180, the value
    // starts at 181 and must come back as 180. The reader's result is ignored; only the value
    // counts.
    auto number = [&](const char* key, uint32_t held) {
        uint32_t value = held + 1;
        (void)table.Number(key, value);
        EXPECT_EQ(held, value) << key;
    };
    auto byte = [&](const char* key, uint8_t held) {
        // For a held value of 255 the cast wraps to 0, which still differs from held.
        uint8_t value = static_cast<uint8_t>(held + 1);
        (void)table.Number(key, value);
        EXPECT_EQ(held, value) << key;
    };
    auto flag = [&](const char* key, bool held) {
        bool value = !held;
        (void)table.Flag(key, value);
        EXPECT_EQ(held, value) << key;
    };
    auto text = [&](const char* key, const std::string& held) {
        std::string value = held + "?";
        (void)table.Text(key, value);
        EXPECT_EQ(held, value) << key;
    };
    number("interval", fresh.interval);
    number("HeldPostDays", fresh.heldPostDays);
    number("ArcInterval", fresh.archiveInterval);
    byte("ArcTimeUnit", fresh.archiveTimeUnit);
    byte("Nonsub", fresh.nonMemberPolicy);
    // The bounce keys are compared with a default BounceSettings, not with the list record.
    BounceSettings bounce;
    number("BounceDisablePosts", bounce.disablePosts);
    number("BounceHardDays", bounce.hardDays);
    number("BounceSoftDays", bounce.softDays);
    number("BounceForgetDays", bounce.forgetDays);
    number("BounceProbeDays", bounce.probeDays);
    number("BounceRemoveDays", bounce.removeDays);
    number("BounceIncidentMembers", bounce.incidentMembers);
    number("BounceSummaryDays", bounce.summaryDays);
    for (auto [key, held] : std::initializer_list<std::pair<const char*, bool>>{
             {"Add2369Headers", fresh.add2369Headers},
             {"AuthorInCc", fresh.authorInCc},
             {"VerpReturnPaths", fresh.verpReturnPaths},
             {"KillAttachments", fresh.killAttachments},
             {"IsModerated", fresh.moderated},
             {"SuppressFrom", fresh.suppressFrom},
             {"ArcEnabled", fresh.archiving},
             {"EnableSubscribe", fresh.enableSubscribe},
             {"EnableLongSubscribe", fresh.enableLongSubscribe},
             {"EnableLongUnsubscribe", fresh.enableLongUnsubscribe},
             {"EnableWho", fresh.enableWho},
             {"RequireConfirmation", fresh.requireConfirmation},
             {"OwnersMayConfUnsub", fresh.ownersMayConfirmUnsub},
             {"SaveRejects", fresh.saveRejects}})
        flag(key, held);
    // The pairs refer to fresh's own strings, which outlive the loop.
    for (auto [key, held] : std::initializer_list<std::pair<const char*, const std::string&>>{
             {"RFC2919ID", fresh.rfc2919Id},
             {"charset", fresh.charset},
             {"Abbreviation", fresh.abbreviation},
             {"Password", fresh.password},
             {"Leader", fresh.leader},
             {"Trailer", fresh.trailer},
             {"FilterProg", fresh.filterProgram},
             {"NotifyOwnerMessage", fresh.ownerNotice},
             {"NotifyOwnerUnsubMessage", fresh.ownerUnsubNotice},
             {"WelcomeMessage", fresh.welcomeMessage},
             {"DepartureMessage", fresh.departureMessage},
             {"ConfReqMessage", fresh.confirmationRequest},
             {"RejectDir", fresh.rejectDirectory},
             {"language", fresh.languageCode}})
        text(key, held);
}

TEST_F(Lists, EditedListsAreReadAgainAndTheFlagIsWrittenBack) {
    EditStore([](const ConfigHandle& s) {
        AddMembers(s, "t2list", {{"a@x", kOrdinaryMember}});
        ASSERT_TRUE(ConfigWriteVar(s, "t2list", "interval", uint32_t{60}));
        // DMARCcompatible TRUE is read as FromRewrite::kAlways.
        ASSERT_TRUE(ConfigWriteVar(s, "t2list", "DMARCcompatible", true));
    });
    RefreshLists();
    ListPtr list = FindList("t2list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->fromRewrite, FromRewrite::kAlways);  // an older store's all or nothing
    // Edited without "changed": the edit is seen all the same; a missing interval keeps
    // its value, a missing DMARCcompatible resets.
    EditStore([](const ConfigHandle& s) {
        // The second member and the two deleted keys form the edit; no "changed" flag is written.
        AddMembers(s, "t2list", {{"a@x", kOrdinaryMember}, {"b@x", kOrdinaryMember}});
        ConfigDeleteKey(s, "t2list", "interval");
        ConfigDeleteKey(s, "t2list", "DMARCcompatible");
    });
    RefreshLists();
    // The reload updates the same record in place, so the pointer held above stays valid.
    EXPECT_EQ(FindList("t2list"), list);  // the same record
    EXPECT_EQ(list->memberCount, 2u);
    // interval keeps its previous 60 after reload, while DMARCcompatible falls back to kNever.
    EXPECT_EQ(list->interval, 60u);
    EXPECT_EQ(list->fromRewrite, FromRewrite::kNever);
    // Nothing edited: nothing re-read (a member added in memory only stays).
    list->members->AddMember("memory@x", kOrdinaryMember);
    RefreshLists();
    EXPECT_TRUE(list->members->IsMember("memory@x"));
    // With "changed" and no other edit: re-read, and the flag is written back.
    EditStore(
        [](const ConfigHandle& s) { ASSERT_TRUE(ConfigWriteVar(s, "t2list", "changed", true)); });
    RefreshLists();
    // The marker is gone, so "changed" alone forced a re-read.
    EXPECT_FALSE(list->members->IsMember("memory@x"));
    EXPECT_EQ(list->memberCount, 2u);
    ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
    // The value starts true, so it passes only if the stored flag is now false.
    bool changed = true;
    EXPECT_TRUE(ConfigReadExact(store, "t2list", "changed", changed));
    EXPECT_FALSE(changed);
    ASSERT_TRUE(ConfigClose(store));
    // Our own write of the flag is no edit: the next refresh reads nothing again.
    list->members->AddMember("memory@x", kOrdinaryMember);
    RefreshLists();
    EXPECT_TRUE(list->members->IsMember("memory@x"));
}

TEST_F(Lists, VanishedListsAreRemovedByTheChecker) {
    EditStore([](const ConfigHandle& s) {
        AddMembers(s, "t3keep", {{"a@x", kOrdinaryMember}});
        AddMembers(s, "t3gone", {{"a@x", kOrdinaryMember}});
    });
    // This test needs the list checker to act on a due list.
    InitListProcessing();
    RefreshLists();
    ListPtr gone = FindList("t3gone");
    ASSERT_NE(gone, nullptr);
    EditStore([](const ConfigHandle& s) { ConfigDeleteApplication(s, "t3gone"); });
    RefreshLists();
    // The refresh only marks the list; the checker removes it when the list is due.
    EXPECT_TRUE(gone->toBeRemoved);
    Schedule(gone, ListClockSeconds());  // its next due time is now
    // This polls up to 200 × 10 ms = 2 s for the checker.
    for (int i = 0; i < 200 && FindList("t3gone"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(FindList("t3gone"), nullptr);
    EXPECT_NE(FindList("t3keep"), nullptr);
}

TEST_F(Lists, LanguageForAddressTiesGoToTheFirstToReachTheCount) {
    // multi@x is on all four lists, two in each language.
    const char* languages[] = {"en", "de", "de", "en"};  // lists A, B, B, A in table order
    EditStore([&](const ConfigHandle& s) {
        for (int i = 0; i < 4; ++i) {
            std::string name = "t4list" + std::to_string(i);
            AddMembers(s, name, {{"multi@x", kOrdinaryMember}});
            ASSERT_TRUE(ConfigWriteString(s, name, "language", languages[i]));
        }
    });
    SetLanguageDirectory(VORNA_SOURCE_DIR "/data");
    RefreshLists();
    bool found = false;
    // The lookup ignores case, like the member lookups.
    LanguageHandle language = LanguageForAddress("MULTI@x", found);
    EXPECT_TRUE(found);
    // The table holds the newest list first: t4list3 (en), t4list2 (de), t4list1 (de), t4list0
    // (en).
    EXPECT_EQ(LanguageCodeOf(language), "DE");
    // found is false for an address on no list.
    LanguageForAddress("nobody@x", found);
    EXPECT_FALSE(found);
}

TEST_F(Lists, WhoPermission) {
    EditStore([](const ConfigHandle& s) {
        // me@x on t5open only receives mail, yet anyone may ask t5open for its members.
        AddMembers(s, "t5open", {{"me@x", kReceivesMail}, {"other@x", kOrdinaryMember}});
        AddMembers(s, "t5digest", {{"me@x", kDigest}});
        ASSERT_TRUE(ConfigWriteVar(s, "t5digest", "EnableSubscribe", false));
        ASSERT_TRUE(ConfigWriteVar(s, "t5digest", "EnableWho", false));
        ASSERT_TRUE(ConfigWriteString(s, "t5digest", "ListOwner", "boss@x"));
    });
    SetLanguageDirectory(VORNA_SOURCE_DIR "/data");
    RefreshLists();
    ListPtr open = FindList("t5open");
    ListPtr digest = FindList("t5digest");
    // me@x is a member of t5digest, but EnableWho FALSE denies it.
    EXPECT_FALSE(MayListMembers("me@x", *digest));
    // The owner may list members despite EnableWho FALSE; case is ignored.
    EXPECT_TRUE(MayListMembers("BOSS@x", *digest));
    EXPECT_TRUE(MayListMembers("anyone@x", *open));
}

// Names are padded with spaces or cut to exactly eight characters.
TEST(ListIdentity, EightCharacters) {
    EXPECT_EQ(ListIdentityName("ab"), "ab      ");
    EXPECT_EQ(ListIdentityName("abcdefghij"), "abcdefgh");
    EXPECT_EQ(ListIdentityName(""), "        ");
}

}  // namespace
}  // namespace vorna
