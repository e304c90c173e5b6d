// vornactl's list management on a copy of the demo store: a list made, filled and set
// from the shell is served by a started daemon; refused changes write nothing; changes
// made at the same moment as others (and as the daemon's own writes) all survive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "config/config_store.h"
#include "lists/member_store.h"
#include "support/companion_server.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ForwardFile;

class ListAdmin : public ::testing::Test {
  protected:
    void SetUp() override {
        events_ = dir_ / "events";
        setenv("VORNA_EVENTS", events_.c_str(), 1);
        std::filesystem::copy_file(std::string(VORNA_SOURCE_DIR) + "/examples/demo/VORNA.TNI",
                                   dir_ / "VORNA.TNI");
        server_ = std::make_unique<test::CompanionServer>(dir_ / "MailRoot");
    }
    void TearDown() override { unsetenv("VORNA_EVENTS"); }

    // vornactl in the store's directory; its exit code, its output in *output. events:
    // its VORNA_EVENTS ("" as in a shell without it).
    int Ctl(std::vector<std::string> words, std::string* output = nullptr,
            std::optional<std::string> events = std::nullopt) {
        words.insert(words.begin(), test::BuiltProgram("vornactl"));
        test::ChildProcess child;
        std::string out = dir_ / "ctl.out";
        test::WriteFile(out, "");
        if (!child.Start(words, dir_.Path(), {{"VORNA_EVENTS", events.value_or(events_)}}, out))
            return -1000;
        std::optional<int> code = child.WaitForExit(20s);
        if (output != nullptr) *output = test::ReadFile(out);
        return code.value_or(-1);
    }
    void StartDaemon() {
        ASSERT_TRUE(daemon_.Start({test::BuiltProgram("vorna"), "T"}, dir_.Path(),
                                  {{"VORNA_EVENTS", events_}}, dir_ / "daemon.out"));
        ASSERT_TRUE(test::WaitForText(dir_ / "daemon.out", "Vorna has started")) << Output();
    }
    void StopDaemon() {
        EXPECT_EQ(Ctl({"post", "shutdown"}), 0);
        EXPECT_EQ(daemon_.WaitForExit(15s), std::optional<int>(0)) << Output();
    }
    std::string Output() { return test::ReadFile(dir_ / "daemon.out"); }

    // Posts to news as alice and gives the sorted recipients of what went out.
    std::vector<std::string> PostToNews(const std::string& subject, std::string* message) {
        server_->StoreMessage("news",
                              "From: alice@example.org\r\nTo: news@lists.example.org\r\n"
                              "Subject: " +
                                  subject + "\r\n\r\nHello.\r\n");
        std::vector<ForwardFile> files = server_->WaitForForwardFiles(1, 15s);
        std::vector<std::string> recipients;
        for (const ForwardFile& f : files) {
            recipients.insert(recipients.end(), f.recipients.begin(), f.recipients.end());
            *message = f.MessageFor(0);  // with the first member's own fields
        }
        std::sort(recipients.begin(), recipients.end());
        return recipients;
    }

    test::TempDir dir_;
    std::string events_;
    std::unique_ptr<test::CompanionServer> server_;
    test::ChildProcess daemon_;
};

TEST_F(ListAdmin, AListMadeFromTheShellIsServed) {
    std::string out;
    ASSERT_EQ(Ctl({"newlist", "news", "--owner", "ed@example.org"}, &out), 0) << out;
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "MailRoot/news")) << out;
    EXPECT_EQ(Ctl({"add", "news", "alice@example.org"}, &out), 0) << out;
    EXPECT_EQ(Ctl({"add", "news", "bob@example.org", "--readonly"}, &out), 0) << out;
    EXPECT_EQ(Ctl({"add", "news", "carol@example.org"}, &out), 0) << out;
    EXPECT_EQ(Ctl({"remove", "news", "carol@example.org"}, &out), 0) << out;
    EXPECT_EQ(Ctl({"set", "news", "Abbreviation", "nw"}, &out), 0) << out;
    EXPECT_EQ(Ctl({"set", "news", "Password", "s3cret-pw"}, &out), 0) << out;
    EXPECT_NE(out.find("Password of news is now set (not shown)."), std::string::npos) << out;
    EXPECT_EQ(Ctl({"members", "news"}, &out), 0);
    EXPECT_EQ(out, "alice@example.org\nbob@example.org  R\n");
    // Owners come and go after newlist; the last one stays.
    EXPECT_EQ(Ctl({"add", "news", "fay@example.org", "--owner"}, &out), 0) << out;
    EXPECT_EQ(Ctl({"add", "news", "FAY@example.org", "--owner"}, &out), 1) << out;
    EXPECT_EQ(Ctl({"remove", "news", "ed@example.org", "--owner"}, &out), 0) << out;
    EXPECT_EQ(Ctl({"remove", "news", "fay@example.org", "--owner"}, &out), 1) << out;
    EXPECT_NE(out.find("fay@example.org is the last owner of news; add another first"),
              std::string::npos)
        << out;
    EXPECT_EQ(Ctl({"owners", "news"}, &out), 0);
    EXPECT_EQ(out, "fay@example.org\n");
    // Names taken in any case: another list, the administrator's account, the forward
    // directory.
    struct Taken {
        const char* name;
        const char* says;
    };
    for (const Taken& t : {Taken{"NEWS", "a list NEWS exists already"},
                           Taken{"vornavorna", "it is the administrator's account"},
                           Taken{"Forward", "it is the forward directory of the mail store"}}) {
        EXPECT_EQ(Ctl({"newlist", t.name, "--owner", "ed@example.org"}, &out), 1) << t.name;
        EXPECT_NE(out.find(t.says), std::string::npos) << out;
    }
    EXPECT_EQ(Ctl({"show", "news"}, &out), 0);
    EXPECT_NE(out.find("  Abbreviation = nw\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  charset = iso-8859-1\n"), std::string::npos) << out;
    // A new list sends List-Id and the RFC 2369 headers.
    EXPECT_NE(out.find("  RFC2919ID = news.lists.example.org\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Add2369Headers = 1\n"), std::string::npos) << out;
    // A new list rewrites From only for authors whose DMARC policy asks it.
    EXPECT_NE(out.find("  FromRewrite = 1\n"), std::string::npos) << out;
    // A new list has a return path per member.
    EXPECT_NE(out.find("  VerpReturnPaths = 1\n"), std::string::npos) << out;
    // A new list confirms every subscription by mail (double opt-in).
    EXPECT_NE(out.find("  RequireConfirmation = 1\n"), std::string::npos) << out;
    (void)Ctl({"check"}, &out);
    EXPECT_EQ(out.find("list news: RequireConfirmation is off"), std::string::npos) << out;
    EXPECT_EQ(Ctl({"show", "news"}, &out), 0);
    // A new list holds a stranger's post for its owners.
    EXPECT_NE(out.find("  Nonsub = 3\n"), std::string::npos) << out;
    // Passwords are not shown, only that they are set.
    EXPECT_NE(out.find("  Password = (set, not shown)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;

    // Refused changes exit non-zero, name the nearest key, and write nothing.
    const std::string before = test::ReadFile(dir_ / "VORNA.TNI");
    struct Refused {
        std::vector<std::string> words;
        const char* says;
    } refused[] = {
        {{"set", "news", "intervall", "5"}, "unknown key intervall; did you mean interval?"},
        {{"set", "--global", "AdminCheckIntervall", "60"}, "did you mean AdminCheckInterval?"},
        {{"set", "news", "Nonsub", "7"}, "Nonsub must be 0 to 3, not 7"},
        {{"set", "news", "IsModerated", "yes"}, "\"yes\" is not a number"},
        {{"set", "--global", "AdminCheckInterval", "sixty"}, "\"sixty\" is not a number"},
        {{"add", "news", "alice@example.org"}, "already a member"},
        {{"add", "news", "a@b, c@d"}, "no plain address"},
        {{"newlist", "news", "--owner", "ed@example.org"}, "exists already"},
        {{"newlist", "../x", "--owner", "ed@example.org"}, "is no list name"},
        {{"newlist", "news-Bounces", "--owner", "ed@example.org"}, "names a list's bounce address"},
        {{"remove", "nolist", "alice@example.org"}, "no list nolist"},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(Ctl(r.words, &out), 1) << r.says << "\n" << out;
        EXPECT_NE(out.find(r.says), std::string::npos) << out;
    }
    EXPECT_EQ(test::ReadFile(dir_ / "VORNA.TNI"), before);

    StartDaemon();
    std::string message;
    EXPECT_EQ(PostToNews("first", &message),
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}))
        << Output();
    EXPECT_NE(message.find("Subject: [nw] first"), std::string::npos) << message;
    for (const char* header :
         {"List-Id: <news.lists.example.org>\r\n",
          // The demo's WebBaseURL puts each member's one-click link first.
          ", <mailto:VornaVorna@lists.example.org?body=unsubscribe%20news>\r\n",
          "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
          "List-Post: <mailto:news@lists.example.org>\r\n",
          "List-Help: <mailto:VornaVorna@lists.example.org?body=HELP>\r\n"})
        EXPECT_NE(message.find(header), std::string::npos) << header << "\n" << message;
    // A member added while the daemon runs gets the next post.
    EXPECT_EQ(Ctl({"add", "news", "dave@example.org"}, &out), 0) << out;
    EXPECT_NE(out.find("The daemon was told to reload."), std::string::npos) << out;
    ASSERT_TRUE(test::WaitForText(dir_ / "daemon.out", "Reloading the settings of list news"));
    EXPECT_EQ(
        PostToNews("second", &message),
        (std::vector<std::string>{"alice@example.org", "bob@example.org", "dave@example.org"}))
        << Output();
    // status names the daemon, the mode and the lists with mail waiting.
    server_->StoreMessage("demo", "From: x@example.org\r\nSubject: wait\r\n\r\n.\r\n", false);
    EXPECT_EQ(Ctl({"status"}, &out), 0);
    EXPECT_NE(out.find("PID " + std::to_string(daemon_.Pid())), std::string::npos) << out;
    EXPECT_NE(out.find("Configuration VORNA.TNI, local mode\n  demo: 1 message(s) waiting\n"),
              std::string::npos)
        << out;
    StopDaemon();
}

// Beside a systemd unit the operator's shell has no VORNA_EVENTS: vornactl finds the
// daemon by what it recorded in the data directory, else by its lock there and a SIGHUP;
// a shorter interval counts at once, not after the old one has run out.
TEST_F(ListAdmin, AShellWithoutTheDaemonsEventsStillReachesIt) {
    std::string out;
    ASSERT_EQ(Ctl({"newlist", "news", "--owner", "ed@example.org"}, &out), 0) << out;
    ASSERT_EQ(Ctl({"add", "news", "alice@example.org"}, &out), 0) << out;
    ASSERT_EQ(Ctl({"set", "news", "interval", "3600"}, &out), 0) << out;
    StartDaemon();
    EXPECT_EQ(test::ReadFile(dir_ / "vorna.events"), events_ + "\n");

    ASSERT_EQ(Ctl({"set", "news", "interval", "1"}, &out, ""), 0) << out;
    EXPECT_NE(out.find("The daemon was told to reload."), std::string::npos) << out;
    ASSERT_TRUE(test::WaitForText(dir_ / "daemon.out", "Reloading the settings of list news"))
        << Output();
    // No RECEIVED: only the list's own check, by its new interval, finds the post.
    server_->StoreMessage("news", "From: alice@example.org\r\nSubject: one\r\n\r\nHi.\r\n", false);
    EXPECT_EQ(server_->WaitForForwardFiles(1, 15s).size(), 1u) << Output();

    // Without the record, and with events elsewhere, the data directory's lock names the
    // daemon, and it is told by the signal its unit uses for a reload.
    std::filesystem::remove(dir_ / "vorna.events");
    ASSERT_EQ(Ctl({"add", "news", "bob@example.org"}, &out, dir_ / "elsewhere"), 0) << out;
    EXPECT_NE(
        out.find("The daemon (PID " + std::to_string(daemon_.Pid()) + ") was told to reload."),
        std::string::npos)
        << out;
    for (int i = 0;
         i < 100 && test::CountText(dir_ / "daemon.out", "Reloading the settings of list news") < 2;
         ++i)
        std::this_thread::sleep_for(100ms);
    std::string message;
    EXPECT_EQ(PostToNews("two", &message),
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}))
        << Output();
    StopDaemon();

    // With no daemon at all, that is what it says.
    ASSERT_EQ(Ctl({"add", "news", "carol@example.org"}, &out, ""), 0) << out;
    EXPECT_NE(out.find("No daemon is running; the change is read at its next start."),
              std::string::npos)
        << out;
}

// 10,000 members come in from a file with bad lines among them: one store change, one
// reload, each bad line named; the export reads back as the members are.
TEST_F(ListAdmin, TenThousandMembersImportedWithBadLinesNamedAndExportedBack) {
    std::string out;
    ASSERT_EQ(Ctl({"newlist", "news", "--owner", "ed@example.org"}, &out), 0) << out;
    std::string file = "# from the old list manager\n";
    for (int i = 0; i < 10000; ++i) {
        file += "m" + std::to_string(i) + "@example.org" + (i % 1000 == 1 ? " D" : "") + "\n";
        if (i % 2500 == 0) file += "bad line " + std::to_string(i) + "\n";
    }
    file += "alice@example.org\nbob@example.org\nM5@EXAMPLE.ORG\n";
    test::WriteFile(dir_ / "members.txt", file);
    StartDaemon();
    ASSERT_EQ(Ctl({"import", "news", "members.txt"}, &out), 0) << out;
    EXPECT_NE(out.find("10002 member(s) added to news, 0 already there (left as they were), 5 "
                       "line(s) refused."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("members.txt:3: more than an address and its flags: bad line 0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("members.txt:10008: given before, on line 8: M5@EXAMPLE.ORG"),
              std::string::npos)
        << out;
    ASSERT_TRUE(test::WaitForText(dir_ / "daemon.out", "Reloading the settings of list news"));
    // Again: everything is there already, nothing is written.
    ASSERT_EQ(Ctl({"import", "news", "members.txt"}, &out), 1) << out;
    EXPECT_NE(out.find("0 member(s) added to news, 10002 already there"), std::string::npos) << out;

    ASSERT_EQ(Ctl({"export", "news"}, &out), 0);
    test::WriteFile(dir_ / "exported.txt", out);
    EXPECT_EQ(test::CountText(dir_ / "exported.txt", "\n"), 10002);
    EXPECT_NE(out.find("\nm1001@example.org D\n"), std::string::npos);
    // The export comes back as it went out, into a list of its own.
    ASSERT_EQ(Ctl({"newlist", "copy", "--owner", "ed@example.org"}, &out), 0) << out;
    ASSERT_EQ(Ctl({"import", "copy", "exported.txt"}, &out), 0) << out;
    ASSERT_EQ(Ctl({"export", "copy"}, &out), 0);
    EXPECT_EQ(out, test::ReadFile(dir_ / "exported.txt"));

    StopDaemon();
}

// A paused member stays one and may post, gets nothing, and gets mail again once resumed.
TEST_F(ListAdmin, APausedMemberGetsNothingUntilResumed) {
    std::string out;
    ASSERT_EQ(Ctl({"newlist", "news", "--owner", "ed@example.org"}, &out), 0) << out;
    for (const char* member : {"alice@example.org", "bob@example.org", "carol@example.org"})
        ASSERT_EQ(Ctl({"add", "news", member}, &out), 0) << out;
    StartDaemon();
    ASSERT_EQ(Ctl({"pause", "news", "bob@example.org"}, &out), 0) << out;
    EXPECT_NE(out.find("Delivery to bob@example.org on news is paused"), std::string::npos);
    EXPECT_EQ(Ctl({"pause", "news", "bob@example.org"}, &out), 1) << out;
    EXPECT_EQ(Ctl({"resume", "news", "alice@example.org"}, &out), 1) << out;
    EXPECT_NE(out.find("delivery to alice@example.org is not paused"), std::string::npos);
    ASSERT_TRUE(test::WaitForText(dir_ / "daemon.out", "Reloading the settings of list news"));
    auto recipientsOf = [&](const std::string& from, size_t expected) {
        server_->StoreMessage("news", "From: " + from + "\r\nSubject: x\r\n\r\nHi.\r\n");
        std::set<std::string> to;
        for (const ForwardFile& f : server_->WaitForForwardFiles(expected, 15s))
            to.insert(f.recipients.begin(), f.recipients.end());
        return to;
    };
    // Bob still posts; his own list's copy does not reach him.
    EXPECT_EQ(recipientsOf("bob@example.org", 2),
              (std::set<std::string>{"alice@example.org", "carol@example.org"}))
        << Output();
    ASSERT_EQ(Ctl({"members", "news"}, &out), 0);
    EXPECT_NE(out.find("bob@example.org  P  (no mail: paused)\n"), std::string::npos) << out;

    ASSERT_EQ(Ctl({"resume", "news", "bob@example.org"}, &out), 0) << out;
    for (int i = 0;
         i < 100 && test::CountText(dir_ / "daemon.out", "Reloading the settings of list news") < 2;
         ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recipientsOf("alice@example.org", 3),
              (std::set<std::string>{"alice@example.org", "bob@example.org", "carol@example.org"}))
        << Output();
    StopDaemon();
}

// Two vornactl changes at the same moment, 100 times, while the daemon reloads and
// writes the store itself after each: every change survives.
TEST_F(ListAdmin, ChangesAtTheSameMomentAllSurvive) {
    ASSERT_EQ(Ctl({"newlist", "news", "--owner", "ed@example.org"}), 0);
    StartDaemon();
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        test::ChildProcess a, b;
        std::string ctl = test::BuiltProgram("vornactl");
        std::map<std::string, std::string> env{{"VORNA_EVENTS", events_}};
        ASSERT_TRUE(a.Start({ctl, "add", "news", "a" + std::to_string(round) + "@example.org"},
                            dir_.Path(), env, dir_ / "a.out"));
        ASSERT_TRUE(b.Start({ctl, "add", "news", "b" + std::to_string(round) + "@example.org"},
                            dir_.Path(), env, dir_ / "b.out"));
        ASSERT_EQ(a.WaitForExit(20s), std::optional<int>(0)) << test::ReadFile(dir_ / "a.out");
        ASSERT_EQ(b.WaitForExit(20s), std::optional<int>(0)) << test::ReadFile(dir_ / "b.out");
    }
    std::string members;
    ASSERT_EQ(Ctl({"members", "news"}, &members), 0);
    for (int round = 0; round < kRounds; ++round) {
        for (const char* side : {"a", "b"}) {
            std::string address = side + std::to_string(round) + "@example.org\n";
            EXPECT_NE(members.find(address), std::string::npos) << address;
        }
    }
    StopDaemon();
    EXPECT_EQ(Output().find("not saved"), std::string::npos) << Output();
}

// Twenty vornactl changes started at once, each telling the daemon to reload (and the
// daemon writing the store as it does): every change waits its turn for the store, none
// fails, and every member is kept.
TEST_F(ListAdmin, TwentyChangesAtOnceDuringReloadsAllSucceed) {
    ASSERT_EQ(Ctl({"newlist", "news", "--owner", "ed@example.org"}), 0);
    StartDaemon();
    constexpr int kChanges = 20;
    const std::string ctl = test::BuiltProgram("vornactl");
    const std::map<std::string, std::string> env{{"VORNA_EVENTS", events_}};
    std::vector<std::unique_ptr<test::ChildProcess>> changes;
    for (int i = 0; i < kChanges; ++i) {
        changes.push_back(std::make_unique<test::ChildProcess>());
        ASSERT_TRUE(changes.back()->Start({ctl, "add", "news", "m" + std::to_string(i) + "@x.org"},
                                          dir_.Path(), env, dir_ / ("add" + std::to_string(i))));
    }
    for (int i = 0; i < kChanges; ++i)
        EXPECT_EQ(changes[i]->WaitForExit(120s), std::optional<int>(0))
            << test::ReadFile(dir_ / ("add" + std::to_string(i)));
    std::string members;
    ASSERT_EQ(Ctl({"members", "news"}, &members), 0);
    for (int i = 0; i < kChanges; ++i)
        EXPECT_NE(members.find("m" + std::to_string(i) + "@x.org\n"), std::string::npos)
            << i << "\n"
            << members;
    StopDaemon();
    EXPECT_EQ(Output().find("not saved"), std::string::npos) << Output();
}

// The members of a list as the store on disk holds them.
std::vector<std::string> StoredMembers(const std::string& store, const std::string& list) {
    ConfigHandle handle = ConfigOpen(store, true);
    EXPECT_TRUE(handle) << store;
    MemberSet set;
    LoadMemberSet(handle, list, "Members", set);
    EXPECT_TRUE(ConfigClose(handle));
    std::vector<std::string> addresses;
    for (const Member& m : set.Entries()) addresses.push_back(m.address);
    return addresses;
}

// The worst moment of that race, made certain: another writer holds the store while the
// daemon's subscription comes, and saves its own new member before letting go. The
// daemon waits for it, and then both members are kept.
TEST_F(ListAdmin, ASubscribeThatWaitsForAnotherWriterKeepsBothChanges) {
    ASSERT_EQ(Ctl({"newlist", "news", "--owner", "ed@example.org"}), 0);
    ASSERT_EQ(Ctl({"set", "news", "RequireConfirmation", "0"}), 0);  // done at once
    StartDaemon();
    {
        ConfigHandle held = ConfigOpen(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(held);
        server_->StoreMessage("VornaVorna",
                              "From: mail@example.org\r\nTo: VornaVorna@lists.example.org\r\n"
                              "Subject: join\r\n\r\nSUBSCRIBE news\r\n");
        std::this_thread::sleep_for(500ms);  // the daemon is waiting for the store by now
        MemberSet members;
        LoadMemberSet(held, "news", "Members", members);
        members.AddMember("held@example.org", kOrdinaryMember);
        ASSERT_TRUE(StoreMemberSet(held, "news", "Members", members));
        ASSERT_TRUE(ConfigClose(held));
    }
    std::vector<ForwardFile> replies = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(replies.size(), 1u) << Output();
    EXPECT_NE(replies[0].message.find("mail@example.org is now subscribed to news"),
              std::string::npos)
        << replies[0].message;
    EXPECT_EQ(StoredMembers(dir_ / "VORNA.TNI", "news"),
              (std::vector<std::string>{"held@example.org", "mail@example.org"}));
    StopDaemon();
}

// A SUBSCRIBE by command mail, carried out by the running daemon, and a vornactl add of
// another address to the same list at the same moment, 100 times: after every round the
// store holds both, and at the end the daemon sends a post to every one of them. A few
// more addresses subscribe themselves by mail stored at the same moment, so the daemon
// writes the store several times in a row and vornactl's save falls among those writes.
TEST_F(ListAdmin, ASubscribeByMailAndAnAddAtTheSameMomentBothSurvive) {
    ASSERT_EQ(Ctl({"newlist", "news", "--owner", "ed@example.org"}), 0);
    ASSERT_EQ(Ctl({"set", "news", "RequireConfirmation", "0"}), 0);  // each is done at once
    StartDaemon();
    const std::string ctl = test::BuiltProgram("vornactl");
    const std::map<std::string, std::string> env{{"VORNA_EVENTS", events_}};
    constexpr int kRounds = 100;
    constexpr int kMoreByMail = 4;
    std::vector<std::string> expected;
    auto lastMail = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(round);
        const std::string byMail = "m" + tag + "@example.org";
        const std::string byCtl = "v" + tag + "@example.org";
        std::vector<std::string> added{byMail, byCtl};
        auto join = [](const std::string& from) {
            return "From: " + from +
                   "\r\nTo: VornaVorna@lists.example.org\r\nSubject: join\r\n"
                   "\r\nSUBSCRIBE news\r\n";
        };
        std::string command = join(byMail);
        std::vector<std::string> more;
        for (int i = 0; i < kMoreByMail; ++i) {
            added.push_back("m" + tag + "-" + std::to_string(i) + "@example.org");
            more.push_back(join(added.back()));
        }
        // The others wait beside the first, so one pass takes them all.
        auto store = [&] {
            for (const std::string& m : more) server_->StoreMessage("VornaVorna", m, false);
            server_->StoreMessage("VornaVorna", command);
        };
        // The daemon takes a RECEIVED that comes within 250 ms of the one before only after
        // that pause; past it, the mail is taken the moment it is stored. vornactl saves
        // some 5 to 7 ms after its start and the daemon writes within a few ms of the mail:
        // the mail follows vornactl's start by 0 to 8 ms, changing from round to round, or
        // every fourth round comes just before it.
        std::this_thread::sleep_until(lastMail + 300ms);
        test::ChildProcess add;
        const bool mailFirst = round % 4 == 3;
        if (mailFirst) store();
        ASSERT_TRUE(add.Start({ctl, "add", "news", byCtl}, dir_.Path(), env, dir_ / "add.out"));
        if (!mailFirst) {
            std::this_thread::sleep_for(std::chrono::microseconds(round * 370 % 8000));
            store();
        }
        lastMail = std::chrono::steady_clock::now();

        std::vector<ForwardFile> replies = server_->WaitForForwardFiles(1 + kMoreByMail, 20s);
        ASSERT_EQ(replies.size(), 1u + kMoreByMail) << Output();
        bool answered = false;
        for (const ForwardFile& reply : replies) {
            if (reply.recipients != std::vector<std::string>{byMail}) continue;
            answered = true;
            EXPECT_NE(reply.message.find(byMail + " is now subscribed to news"), std::string::npos)
                << reply.message;
        }
        EXPECT_TRUE(answered) << byMail;
        ASSERT_EQ(add.WaitForExit(20s), std::optional<int>(0)) << test::ReadFile(dir_ / "add.out");

        std::vector<std::string> stored = StoredMembers(dir_ / "VORNA.TNI", "news");
        for (const std::string& address : added) {
            ASSERT_NE(std::find(stored.begin(), stored.end(), address), stored.end())
                << address << " lost in round " << round << "\n"
                << Output();
        }
        expected.insert(expected.end(), added.begin(), added.end());
    }
    EXPECT_EQ(StoredMembers(dir_ / "VORNA.TNI", "news").size(), expected.size());

    // The daemon's own view holds them all too: a post from a member reaches every one.
    server_->StoreMessage("news",
                          "From: m0@example.org\r\nTo: news@lists.example.org\r\n"
                          "Subject: all\r\n\r\nHello.\r\n");
    std::vector<std::string> recipients;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (recipients.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        for (const ForwardFile& f : server_->WaitForForwardFiles(1, 1s))
            recipients.insert(recipients.end(), f.recipients.begin(), f.recipients.end());
    }
    std::sort(recipients.begin(), recipients.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recipients, expected) << Output();
    StopDaemon();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// Six problems planted in one store: vornactl check reports each of them, and only them.
TEST(ConfigurationCheck, ReportsEveryPlantedProblem) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "MailRoot/demo");
    std::filesystem::create_directories(dir / "MailRoot/orphan");
    auto store = [&](bool planted) {
        return "[$SYS]\r\n   LocalPilcor=(1)1\r\n   MailDomain=example.org\r\n   MailRoot=" +
               dir / "MailRoot/" + "\r\n[/$SYS]\r\n[demo]\r\n" +
               (planted ? "   intervall=30\r\n   Nonsub=(1) 7\r\n   Leader=missing-leader.txt\r\n"
                          "   oops no equals\r\n"
                        : "   interval=30\r\n   Nonsub=(1) 1\r\n") +
               "   [Owners]\r\n      ed@example.org\r\n   [/Owners]\r\n"
               "   [Members]\r\n      alice@example.org\r\n" +
               (planted ? "      a@b,c@d\r\n" : "") + "   [/Members]\r\n[/demo]\r\n[orphan]\r\n" +
               (planted ? "" : "   [Owners]\r\n      ed@example.org\r\n   [/Owners]\r\n") +
               (planted ? "" : "   WebArchive=(1) 1\r\n") +
               "   [Members]\r\n      bob@example.org\r\n   [/Members]\r\n[/orphan]\r\n";
    };
    test::WriteFile(dir / "VORNA.TNI", store(true));
    std::string out;
    EXPECT_EQ(
        test::RunProgram({test::BuiltProgram("vornactl"), "check", "--config", dir / "VORNA.TNI"},
                         {}, 20s, &out),
        std::optional<int>(1));
    for (const char* problem : {
             "line 10: oops no equals",
             "list demo: unknown key \"intervall\" is ignored; did you mean interval?",
             "list demo: Nonsub holds 7, outside 0 to 3",
             "list demo: Leader names \"missing-leader.txt\", which is not found",
             "list demo: Members entry \"a@b,c@d\" is no plain address",
             "list orphan: it has no owner",
         })
        EXPECT_NE(out.find(problem), std::string::npos) << problem << "\n" << out;
    EXPECT_NE(out.find("6 problem(s) found"), std::string::npos) << out;

    test::WriteFile(dir / "VORNA.TNI", store(false));
    EXPECT_EQ(
        test::RunProgram({test::BuiltProgram("vornactl"), "check", "--config", dir / "VORNA.TNI"},
                         {}, 20s, &out),
        std::optional<int>(0))
        << out;
    // Lists stored without the List-* headers keep working, with a warning that is no problem.
    EXPECT_NE(out.find("warning: list demo: Add2369Headers is off: its mail carries no List-Id, "
                       "List-Unsubscribe, List-Post or List-Help"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("warning: list demo: VerpReturnPaths is off: delivery reports are matched "
                       "by the recipients they name"),
              std::string::npos)
        << out;
    // A list stored before confirmation was the default keeps RequireConfirmation=0.
    EXPECT_NE(out.find("warning: list demo: RequireConfirmation is off: a SUBSCRIBE with a forged "
                       "sender subscribes that address without asking it (vornactl set demo "
                       "RequireConfirmation 1)"),
              std::string::npos)
        << out;
    // A published web archive of a list that keeps nothing shows nothing.
    EXPECT_NE(out.find("warning: list orphan: WebArchive is on but ArcEnabled is off"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    // A list without its mailbox directory is a problem in local mode.
    std::filesystem::remove(dir / "MailRoot/orphan");
    EXPECT_EQ(
        test::RunProgram({test::BuiltProgram("vornactl"), "check", "--config", dir / "VORNA.TNI"},
                         {}, 20s, &out),
        std::optional<int>(1));
    EXPECT_NE(out.find("list orphan: its mailbox directory"), std::string::npos) << out;
}

// A list named LIST-bounces (made by hand: newlist refuses it) would share its mailbox with
// the bounce address of the list LIST.
TEST(ConfigurationCheck, AListNamedLikeAnotherListsBounceAddressIsAProblem) {
    test::TempDir dir;
    std::string lists;
    for (const char* name : {"demo", "Demo-Bounces", "other-bounces", "VornaVORNA", "forward"})
        lists += std::string("[") + name + "]\r\n   [Owners]\r\n      ed@example.org\r\n" +
                 "   [/Owners]\r\n[/" + name + "]\r\n";
    test::WriteFile(dir / "VORNA.TNI",
                    "[$SYS]\r\n   LocalPilcor=(1)0\r\n   MailDomain=example.org\r\n"
                    "   POPServer=[127.0.0.1]\r\n   SMTPServer=[127.0.0.1]\r\n[/$SYS]\r\n" +
                        lists);
    std::string out;
    EXPECT_EQ(
        test::RunProgram({test::BuiltProgram("vornactl"), "check", "--config", dir / "VORNA.TNI"},
                         {}, 20s, &out),
        std::optional<int>(1));
    EXPECT_NE(out.find("list Demo-Bounces: its name is the bounce address of the list demo"),
              std::string::npos)
        << out;
    // Without a list "other", "other-bounces" is an ordinary name.
    EXPECT_EQ(out.find("list other-bounces: its name"), std::string::npos) << out;
    // Lists stored before names were checked against the administrator's account and the
    // forward directory.
    EXPECT_NE(out.find("list VornaVORNA: its name clashes: it is the administrator's account"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("list forward: its name clashes: it is the forward directory"),
              std::string::npos)
        << out;
}

// In remote mode SMTPServer may list several relays; an entry whose port is no port is
// named, and the list that names none is a problem too.
TEST(ConfigurationCheck, TakesARelayListAndNamesABadEntry) {
    test::TempDir dir;
    auto store = [&](const std::string& relays) {
        return "[$SYS]\r\n   LocalPilcor=(1)0\r\n   MailDomain=example.org\r\n"
               "   POPServer=[127.0.0.1]\r\n   SMTPServer=" +
               relays + "\r\n[/$SYS]\r\n";
    };
    struct Case {
        std::string relays;
        int code;
        std::string problem;
    };
    for (const Case& c : {
             Case{"\"smtp1.example.org [::1]:2525, [127.0.0.1]\"", 0, ""},
             Case{"smtp1.example.org,mx.example.org:99999", 1,
                  "global settings: SMTPServer entry \"mx.example.org:99999\" is no "
                  "host[:port]"},
             Case{"\" , \"", 1, "global settings: SMTPServer names no relay"},
         }) {
        SCOPED_TRACE(c.relays);
        test::WriteFile(dir / "VORNA.TNI", store(c.relays));
        std::string out;
        EXPECT_EQ(test::RunProgram(
                      {test::BuiltProgram("vornactl"), "check", "--config", dir / "VORNA.TNI"}, {},
                      20s, &out),
                  std::optional<int>(c.code))
            << out;
        if (!c.problem.empty()) {
            EXPECT_NE(out.find(c.problem), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace vorna
