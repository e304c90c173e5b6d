// Archives and digests end to end: the built daemon runs under faketime, so the daily check
// at 00:30 comes seconds after the start. Posts from before and after a restart end up in
// one archive file, and only the digest members receive it as one digest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "lists/member_store.h"
#include "platform/config_store.h"
#include "support/companion_server.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::CompanionServer;
using test::ForwardFile;
using test::WaitForText;

constexpr const char* kFaketime = "/usr/bin/faketime";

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
        ASSERT_TRUE(daemon_.Start(
            {kFaketime, "-m", "-f", "@" + start, test::BuiltProgram("vorna"), "T"}, dir_.Path(),
            {{"VORNA_EVENTS", events_},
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
    // libfaketime shifts the time-outs of waits on condition variables it did not see made:
    // the daemon makes its own events again, so its watchers keep their one-second polls.
    for (const char* event : {"SEM32.VORNA.SHUTDOWN", "SEM32.VORNA.UPDATED"})
        std::filesystem::remove(events_ + "/" + event);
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

}  // namespace
}  // namespace vorna
