// Archives and digests end to end: the built daemon runs under faketime, so the daily check
// at 00:30 comes seconds after the start. Posts from before and after a restart end up in
// one archive file, and only the digest members receive it as one digest.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "config/config_store.h"
#include "crypto/unsubscribe_token.h"
#include "lists/member_store.h"
#include "support/companion_server.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::CompanionServer;
using test::ForwardFile;
using test::WaitForText;

// Preloaded by the test itself: the faketime wrapper shares a named semaphore between its
// runs, which fails when two tests start it at once.
constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

class ArchiveDigest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::Exists(kFaketime))
            GTEST_SKIP() << "faketime is not installed (scripts/setup.sh)";
        events_ = dir_ / "events";
        setenv("VORNA_EVENTS", events_.c_str(), 1);
        server_ = std::make_unique<CompanionServer>(dir_ / "MailRoot");
        ConfigHandle store = ConfigCreate(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "MailRoot", dir_ / "MailRoot/"));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "LocalPilcor", true));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "MailDomain", "example.org"));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3}));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "AdminCheckInterval", uint32_t{3600}));
        ASSERT_TRUE(ConfigWriteVar(store, "arch", "ArcEnabled", true));
        ASSERT_TRUE(ConfigWriteVar(store, "arch", "ArcInterval", uint32_t{2}));
        ASSERT_TRUE(ConfigWriteVar(store, "arch", "ArcTimeUnit", uint8_t{0}));
        ASSERT_TRUE(ConfigWriteString(store, "arch", "charset", ""));
        ASSERT_TRUE(ConfigWriteString(store, "arch", "MailErrorsTo", "errors@example.org"));
        MemberSet members;
        members.AddMember("alice@example.org", kOrdinaryMember);
        members.AddMember("dora@example.org", kDigest | kMayPost);
        members.AddMember("rita@example.org", kReceivesMail);
        members.AddMember("dan@example.org", kDigest);
        ASSERT_TRUE(StoreMemberSet(store, "arch", "Members", members));
        ASSERT_TRUE(ConfigClose(store));
    }
    void TearDown() override { unsetenv("VORNA_EVENTS"); }

    // The daemon with its clock starting at the given local time.
    void StartDaemon(const std::string& start) {
        // libfaketime shifts the time-outs of waits on condition variables it did not see
        // made: the daemon makes its own events again, so its watchers keep their polls.
        for (const char* event : {"SEM32.VORNA.SHUTDOWN", "SEM32.VORNA.UPDATED"})
            std::filesystem::remove(events_ + "/" + event);
        ASSERT_TRUE(daemon_.Start({test::BuiltProgram("vorna"), "T"}, dir_.Path(),
                                  {{"VORNA_EVENTS", events_},
                                   {"LD_PRELOAD", kFaketime},
                                   {"FAKETIME", "@" + start},
                                   // only the wall clock moves; waits keep real time
                                   {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                   // the sanitizer build: libfaketime comes first
                                   {"ASAN_OPTIONS", AsanOptions()}},
                                  dir_ / "daemon.out"));
        ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Vorna has started", 20s)) << Output();
    }
    void StopDaemon() {
        auto code = test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"},
                                     {{"VORNA_EVENTS", events_}});
        EXPECT_EQ(code, std::optional<int>(0));
        EXPECT_EQ(daemon_.WaitForExit(15s), std::optional<int>(0)) << Output();
    }
    std::string Output() { return test::ReadFile(dir_ / "daemon.out"); }
    static std::string AsanOptions() {
        const char* given = getenv("ASAN_OPTIONS");
        std::string options = given != nullptr ? given : "";
        return options + (options.empty() ? "" : ":") + "verify_asan_link_order=0";
    }
    static std::string Post(const std::string& subject) {
        return "From: Alice <alice@example.org>\r\nTo: arch@example.org\r\nSubject: " + subject +
               "\r\n\r\nText of " + subject + ".\r\n";
    }

    test::TempDir dir_;
    std::string events_;
    std::unique_ptr<CompanionServer> server_;
    test::ChildProcess daemon_;
};

TEST_F(ArchiveDigest, PostsAcrossARestartBecomeOneArchiveFileAndOneDigestForDigestMembers) {
    StartDaemon("2026-12-07 12:00:00");
    server_->StoreMessage("arch", Post("before the restart"));
    std::vector<ForwardFile> single = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(single.size(), 1u) << Output();
    EXPECT_EQ(single[0].recipients,
              (std::vector<std::string>{"alice@example.org", "rita@example.org"}));
    ASSERT_TRUE(WaitForText(dir_ / "archives/arch/arc.tmp", "before the restart")) << Output();
    StopDaemon();

    // The next day, just before the check at 00:30: the period (2 days from the 7th) ends.
    server_->StoreMessage("arch", Post("after the restart"), false);
    StartDaemon("2026-12-08 00:29:50");
    ASSERT_TRUE(
        WaitForText(dir_ / "daemon.out", "New archive file archives/arch/20261208.arc", 40s))
        << Output();
    // The post after the restart to the ordinary members, then the digest.
    std::vector<ForwardFile> sent = server_->WaitForForwardFiles(2, 20s);
    StopDaemon();
    for (ForwardFile& more : server_->TakeForwardFiles()) sent.push_back(std::move(more));
    ASSERT_EQ(sent.size(), 2u) << Output();
    EXPECT_NE(sent[0].message.find("Subject: after the restart"), std::string::npos);
    const ForwardFile& digest = sent[1];
    EXPECT_EQ(digest.recipients, (std::vector<std::string>{"dora@example.org", "dan@example.org"}));
    EXPECT_EQ(digest.sender, "errors@example.org");
    const std::string& m = digest.message;
    EXPECT_NE(m.find("Subject: Digest of the list arch\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Content-type: text/plain; charset=us-ascii\r\n"
                     "Content-transfer-encoding: 7bit\r\n"),
              std::string::npos)
        << m;
    std::string archived = test::ReadFile(dir_ / "archives/arch/20261208.arc");
    EXPECT_NE(archived.find("Text of before the restart."), std::string::npos);
    EXPECT_NE(archived.find("Text of after the restart."), std::string::npos);
    EXPECT_EQ(m.substr(m.find("\r\n\r\n") + 4), archived);
    EXPECT_EQ(test::ReadFile(dir_ / "archives/arch/arc.tmp"), "");  // the next period
}

// With WebBaseURL a digest, like a post, carries each digest member's own one-click link:
// a block per recipient in the forward file, its token naming that member.
TEST_F(ArchiveDigest, ADigestCarriesEachDigestMembersOwnUnsubscribeLink) {
    {
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(
            ConfigWriteString(store, "$SYS", "WebBaseURL", "https://lists.example.org/vorna"));
        ASSERT_TRUE(ConfigClose(store));
    }
    StartDaemon("2026-12-07 12:00:00");
    server_->StoreMessage("arch", Post("archived"));
    ASSERT_EQ(server_->WaitForForwardFiles(1, 20s).size(), 1u) << Output();
    ASSERT_TRUE(WaitForText(dir_ / "archives/arch/arc.tmp", "archived")) << Output();
    StopDaemon();
    StartDaemon("2026-12-08 00:29:50");
    std::vector<ForwardFile> sent = server_->WaitForForwardFiles(1, 40s);
    StopDaemon();
    ASSERT_EQ(sent.size(), 1u) << Output();
    const ForwardFile& digest = sent[0];
    ASSERT_EQ(digest.recipients, (std::vector<std::string>{"dora@example.org", "dan@example.org"}));
    ASSERT_EQ(digest.blocks.size(), 2u);
    std::string secret = test::ReadFile(dir_ / "BounceSecret.key");
    secret.erase(secret.find_last_not_of("\r\n") + 1);
    for (size_t i = 0; i < digest.recipients.size(); ++i) {
        const std::string& block = digest.blocks[i];
        const std::string prefix =
            "List-Unsubscribe: <https://lists.example.org/vorna/unsubscribe/";
        ASSERT_EQ(block.rfind(prefix, 0), 0u) << block;
        std::string token = block.substr(prefix.size(), block.find('>') - prefix.size());
        std::optional<UnsubscribeToken> read = ReadUnsubscribeToken(secret, token);
        ASSERT_TRUE(read) << token;
        EXPECT_EQ(read->list, "arch");
        EXPECT_EQ(read->address, digest.recipients[i]);
        EXPECT_NE(block.find("\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"),
                  std::string::npos)
            << block;
    }
    EXPECT_NE(digest.message.find("Subject: Digest of the list arch\r\n"), std::string::npos);
}

// The daemon stops right after a rollover, before the digest is in the delivery queue: a
// filter that waits for a file holds the list, so the digest waits for the list's lock.
// Stopped in order (SIGTERM) or killed (SIGKILL), the digest is owed on disk, and the next
// start sends it to every digest member once.
class DigestAfterAStop : public ArchiveDigest, public ::testing::WithParamInterface<int> {};

TEST_P(DigestAfterAStop, EveryDigestMemberGetsTheDigestOnceAfterTheRestart) {
    const std::string go = dir_ / "go";
    const std::string held = dir_ / "held";
    test::WriteFile(dir_ / "hold.sh", "echo held > '" + held + "'\n" +
                                          "i=0\n"
                                          "while [ ! -e '" +
                                          go +
                                          "' ] && [ $i -lt 600 ]; do\n"
                                          "  sleep 0.1; i=$((i+1))\n"
                                          "done\n");
    {
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigWriteString(store, "arch", "FilterProg", "sh " + dir_ / "hold.sh"));
        ASSERT_TRUE(ConfigClose(store));
    }
    // The period began on the 6th; the check at 00:30 on the 8th ends it.
    ASSERT_TRUE(std::filesystem::create_directories(dir_ / "archives/arch"));
    test::WriteFile(dir_ / "archives/arch/arc.tmp",
                    "From: alice@example.org\r\nSubject: archived\r\n\r\nText of archived.\r\n");
    test::WriteFile(dir_ / "archives/arch/.arc.start", "20261206\r\n");
    server_->StoreMessage("arch", Post("held by the filter"), false);
    StartDaemon("2026-12-08 00:29:52");
    ASSERT_TRUE(WaitForText(held, "held", 20s)) << Output();
    ASSERT_TRUE(
        WaitForText(dir_ / "daemon.out", "New archive file archives/arch/20261208.arc", 40s))
        << Output();
    EXPECT_TRUE(test::Exists(dir_ / "archives/arch/.20261208.arc.owed"));

    const int signal = GetParam();
    ASSERT_TRUE(daemon_.Signal(signal));
    if (signal == SIGKILL) {
        EXPECT_EQ(daemon_.WaitForExit(15s), std::optional<int>(-SIGKILL));
        test::WriteFile(go, "");  // the orphaned filter ends
    } else {
        ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Vorna is shutting down", 15s)) << Output();
        test::WriteFile(go, "");
        EXPECT_EQ(daemon_.WaitForExit(15s), std::optional<int>(0)) << Output();
    }
    std::vector<ForwardFile> sent = server_->TakeForwardFiles();
    for (const ForwardFile& file : sent)
        EXPECT_EQ(file.message.find("Subject: Digest of the list arch"), std::string::npos)
            << "the digest went out before the stop";
    EXPECT_TRUE(test::Exists(dir_ / "archives/arch/.20261208.arc.owed"));

    StartDaemon("2026-12-08 00:31:00");
    for (ForwardFile& file : server_->WaitForForwardFiles(signal == SIGKILL ? 2 : 1, 20s))
        sent.push_back(std::move(file));
    EXPECT_TRUE(
        WaitForText(dir_ / "daemon.out",
                    "The rollover into archives/arch/20261208.arc is still owed its digest"))
        << Output();
    StopDaemon();
    for (ForwardFile& more : server_->TakeForwardFiles()) sent.push_back(std::move(more));

    std::map<std::string, int> digests;
    std::map<std::string, int> posts;
    for (const ForwardFile& file : sent) {
        bool digest = file.message.find("Subject: Digest of the list arch") != std::string::npos;
        for (const std::string& r : file.recipients) ++(digest ? digests : posts)[r];
        if (digest) {
            EXPECT_NE(file.message.find("Text of archived."), std::string::npos);
        }
    }
    EXPECT_EQ(digests,
              (std::map<std::string, int>{{"dan@example.org", 1}, {"dora@example.org", 1}}))
        << Output();
    EXPECT_EQ(posts,
              (std::map<std::string, int>{{"alice@example.org", 1}, {"rita@example.org", 1}}))
        << Output();
    EXPECT_FALSE(test::Exists(dir_ / "archives/arch/.20261208.arc.owed"));
    EXPECT_TRUE(server_->WaitingMessages("arch").empty());
}

INSTANTIATE_TEST_SUITE_P(StopKinds, DigestAfterAStop, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGKILL ? "Killed" : "Terminated");
                         });

}  // namespace
}  // namespace vorna
