// Remote mode's intake with the built daemon, a real POP3 server (a private Dovecot) and a
// real SMTP relay (aiosmtpd capturing): a fetched message is spooled, deleted on the
// server and the session ended before the list works on it, so a server that drops idle
// sessions while a slow relay takes the post cannot make it go out again; a message handed
// over twice, or met again after a crash, goes out once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "lists/member_store.h"
#include "support/dovecot_server.h"
#include "support/idle_proxy.h"
#include "support/settings_support.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListLogin = "Login: user=<open>";
constexpr const char* kDuplicate = "Duplicate of a message taken on ";

std::string PostText(const std::string& id, const std::string& subject) {
    return "Message-ID: <" + id +
           "@example.org>\r\nFrom: m0@example.net\r\n"
           "To: open@example.org\r\nSubject: " +
           subject + "\r\n\r\nHello all.\r\n";
}

class Pop3Intake : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::DovecotServer::Installed()) << "scripts/setup.sh installs Dovecot";
        ASSERT_TRUE(pop_.AddUser("open", "list pw"));
        ASSERT_TRUE(pop_.AddUser("lists", "admin pw"));
        ASSERT_TRUE(pop_.AddUser("aside", "aside pw"));
        std::string error;
        ASSERT_TRUE(pop_.Start(&error)) << error;
        events_ = dir_ / "events";
    }

    // The settings of remote mode; popPort: where the daemon finds the POP3 server.
    // aside: a second list "aside" (one member, reader@example.net), and the command
    // mailbox looked at every second.
    void WriteSettings(uint16_t popPort, uint16_t smtpPort, int members, uint32_t batchLimit,
                       const std::string& filter = "", bool aside = false) {
        std::filesystem::remove(dir_ / "VORNA.TNI");  // written afresh for a restart
        ConfigHandle store = ConfigCreate(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(test::WriteRemoteModeKeys(store, popPort, smtpPort));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "BatchLimit", batchLimit));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "AdminName", "lists"));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "AdminPassword", "admin pw"));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3}));
        ASSERT_TRUE(ConfigWriteString(store, "open", "Password", "list pw"));
        ASSERT_TRUE(ConfigWriteString(store, "open", "Abbreviation", "open"));
        ASSERT_TRUE(ConfigWriteVar(store, "open", "interval", uint32_t{1}));
        // One envelope for all: the batches are what these tests count.
        ASSERT_TRUE(ConfigWriteVar(store, "open", "VerpReturnPaths", false));
        ASSERT_TRUE(ConfigWriteString(store, "open", "FilterProg", filter));
        MemberSet set;
        for (int i = 0; i < members; ++i)
            set.AddMember("m" + std::to_string(i) + "@example.net", kOrdinaryMember);
        ASSERT_TRUE(StoreMemberSet(store, "open", "Members", set));
        if (aside) {
            ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "AdminCheckInterval", uint32_t{1}));
            ASSERT_TRUE(ConfigWriteString(store, "aside", "Password", "aside pw"));
            ASSERT_TRUE(ConfigWriteString(store, "aside", "Abbreviation", "aside"));
            ASSERT_TRUE(ConfigWriteVar(store, "aside", "interval", uint32_t{1}));
            MemberSet one;
            one.AddMember("reader@example.net", kOrdinaryMember);
            ASSERT_TRUE(StoreMemberSet(store, "aside", "Members", one));
        }
        ASSERT_TRUE(ConfigClose(store));
    }

    void StartDaemon() {
        ASSERT_TRUE(daemon_.Start({test::BuiltProgram("vorna"), "T"}, dir_.Path(),
                                  {{"VORNA_EVENTS", events_}}, dir_ / "daemon.out"));
    }
    void StopDaemon() {
        auto stop = test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"},
                                     {{"VORNA_EVENTS", events_}});
        EXPECT_EQ(stop, std::optional<int>(0));
        EXPECT_EQ(daemon_.WaitForExit(30s), std::optional<int>(0)) << Output();
    }
    std::string Output() { return test::ReadFile(dir_ / "daemon.out"); }

    // How many copies of each subject each recipient got, once at least total messages
    // (SMTP transactions) came in.
    std::map<std::string, std::map<std::string, int>> Received(size_t total,
                                                               std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (smtp_.Messages().size() < total && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        std::map<std::string, std::map<std::string, int>> copies;
        for (const test::CapturedMessage& m : smtp_.Messages()) {
            size_t at = m.data.find("Subject: ");
            std::string subject = m.data.substr(at, m.data.find('\r', at) - at);
            for (const std::string& r : m.recipients) ++copies[subject][r];
        }
        return copies;
    }
    // The list has logged in to the server twice more since now: whatever was still to
    // come from there would have come.
    void WaitForTwoMoreChecks() {
        auto logins = [this] {
            std::string log = pop_.LogText();
            int count = 0;
            for (size_t at = log.find(kListLogin); at != std::string::npos;
                 at = log.find(kListLogin, at + 1))
                ++count;
            return count;
        };
        int before = logins();
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (logins() < before + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_GE(logins(), before + 2) << pop_.LogText() << Output();
    }
    // Every copy went to every member exactly once.
    void ExpectOnceEach(const std::map<std::string, std::map<std::string, int>>& copies,
                        const std::vector<std::string>& subjects, int members) {
        ASSERT_EQ(copies.size(), subjects.size()) << Output();
        for (const std::string& subject : subjects) {
            auto found = copies.find("Subject: [open] " + subject);
            ASSERT_NE(found, copies.end()) << subject;
            EXPECT_EQ(found->second.size(), static_cast<size_t>(members)) << subject;
            for (const auto& [recipient, count] : found->second)
                EXPECT_EQ(count, 1) << subject << " to " << recipient;
        }
    }
    std::vector<std::string> Spooled() { return test::FilesUnder(dir_ / "intake/open"); }

    test::TempDir dir_;
    test::DovecotServer pop_;
    test::SmtpCaptureServer smtp_;
    test::ChildProcess daemon_;
    std::string events_;
};

// The fault this mends: the POP3 session sat idle while the post went out through a slow
// relay, the server dropped it, the deletions were lost, and the post went out again and
// again. Three transactions of 1.5 s per post, sessions dropped after 2 s of silence.
TEST_F(Pop3Intake, ASlowRelayAndAServerThatDropsIdleSessionsStillSendEachPostOnce) {
    test::CaptureOptions slow;
    slow.dataDelayMs = 1500;
    ASSERT_TRUE(smtp_.Start(slow));
    test::IdleDroppingProxy proxy(pop_.Port(), 2s);
    constexpr int kMembers = 12;
    WriteSettings(proxy.Port(), smtp_.Port(), kMembers, 4);
    ASSERT_TRUE(pop_.PlaceMessage("open", PostText("p1", "first")));
    ASSERT_TRUE(pop_.PlaceMessage("open", PostText("p2", "second")));
    StartDaemon();

    auto copies = Received(6, 90s);
    WaitForTwoMoreChecks();
    copies = Received(6, 0s);
    ExpectOnceEach(copies, {"first", "second"}, kMembers);
    EXPECT_EQ(pop_.MessageCount("open"), 0u);
    EXPECT_EQ(Spooled(), std::vector<std::string>{dir_ / "intake/open/taken.txt"});
    EXPECT_GE(proxy.Connections(), 1);
    StopDaemon();
}

TEST_F(Pop3Intake, APostTheServerHandsOverTwiceGoesOutOnceAndTheLogSaysWhy) {
    ASSERT_TRUE(smtp_.Start(test::CaptureOptions{}));
    WriteSettings(pop_.Port(), smtp_.Port(), 3, 50);
    ASSERT_TRUE(pop_.PlaceMessage("open", PostText("twice", "twice")));
    ASSERT_TRUE(pop_.PlaceMessage("open", "Received: by mx2\r\n" + PostText("twice", "twice")));
    ASSERT_TRUE(pop_.PlaceMessage("open", PostText("other", "other")));
    StartDaemon();

    auto copies = Received(2, 30s);
    WaitForTwoMoreChecks();
    copies = Received(2, 0s);
    ExpectOnceEach(copies, {"twice", "other"}, 3);
    std::string out = Output();
    size_t said = out.find(kDuplicate);
    ASSERT_NE(said, std::string::npos) << out;
    EXPECT_NE(out.find(": <twice@example.org> not distributed or answered again", said),
              std::string::npos)
        << out;
    EXPECT_EQ(test::CountText(dir_ / "daemon.out", kDuplicate), 1) << out;
    EXPECT_EQ(pop_.MessageCount("open"), 0u);
    EXPECT_EQ(Spooled(), std::vector<std::string>{dir_ / "intake/open/taken.txt"});
    StopDaemon();
}

// Killed after the message was spooled (and deleted on the server) while the list was
// still working on it: at the next start the spooled message is taken from its file, once.
TEST_F(Pop3Intake, KilledBetweenTheSpoolAndTheDistributionThePostGoesOutOnceAfterARestart) {
    ASSERT_TRUE(smtp_.Start(test::CaptureOptions{}));
    // A filter that holds the post until the test has killed the daemon.
    std::string hold = dir_ / "hold.sh";
    test::WriteFile(hold, "echo $$ > '" + dir_.Path() + "/filter.pid.new'\nmv '" + dir_.Path() +
                              "/filter.pid.new' '" + dir_.Path() +
                              "/filter.pid'\nexec sleep 120\n");
    WriteSettings(pop_.Port(), smtp_.Port(), 3, 50, "sh " + hold);
    ASSERT_TRUE(pop_.PlaceMessage("open", PostText("crash", "crash")));
    StartDaemon();
    ASSERT_TRUE(test::WaitForText(dir_ / "filter.pid", "\n", 30s)) << Output();
    EXPECT_EQ(pop_.MessageCount("open"), 0u) << "deleted on the server before the list's work";
    ASSERT_TRUE(daemon_.Signal(SIGKILL));
    ASSERT_EQ(daemon_.WaitForExit(10s), std::optional<int>(-SIGKILL));
    ::kill(std::stoi(test::ReadFile(dir_ / "filter.pid")), SIGKILL);
    ASSERT_EQ(Spooled().size(), 2u) << "the message and the record of taking it";
    EXPECT_TRUE(smtp_.Messages().empty());

    WriteSettings(pop_.Port(), smtp_.Port(), 3, 50);  // the filter lets it through now
    StartDaemon();
    auto copies = Received(1, 30s);
    WaitForTwoMoreChecks();
    copies = Received(1, 0s);
    ExpectOnceEach(copies, {"crash"}, 3);
    EXPECT_EQ(Output().find(kDuplicate), std::string::npos) << Output();
    EXPECT_EQ(Spooled(), std::vector<std::string>{dir_ / "intake/open/taken.txt"});
    StopDaemon();
}

// Remote mode into a sink, four sessions: while a post to 100,000 members is being sent, a
// post to another list and the answer to a command mail go out, not after its last batch.
TEST_F(Pop3Intake, APostToAnotherListAndACommandReplyGoOutWhileALargePostIsSent) {
    constexpr int kMembers = 100000;
    constexpr uint32_t kBatch = 100;
    ASSERT_TRUE(smtp_.Start(test::CaptureOptions{}));
    WriteSettings(pop_.Port(), smtp_.Port(), kMembers, kBatch, "", true);
    ASSERT_TRUE(pop_.PlaceMessage("open", PostText("big", "to all")));
    StartDaemon();
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (smtp_.Messages().empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Output();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pop_.PlaceMessage("aside",
                                  "From: reader@example.net\r\nTo: aside@example.org\r\n"
                                  "Message-ID: <aside@example.net>\r\n"
                                  "Subject: aside\r\n\r\nA word.\r\n"));
    ASSERT_TRUE(pop_.PlaceMessage("lists",
                                  "From: asker@example.net\r\nTo: lists@example.org\r\n"
                                  "Subject: help\r\n\r\nHELP\r\n"));
    bool asideOut = false;
    bool replyOut = false;
    size_t bigTransactions = 0;
    while (!(asideOut && replyOut)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Output();
        std::this_thread::sleep_for(20ms);
        bigTransactions = 0;
        for (const test::CapturedMessage& m : smtp_.Messages()) {
            if (m.recipients == std::vector<std::string>{"reader@example.net"}) asideOut = true;
            if (m.recipients == std::vector<std::string>{"asker@example.net"}) replyOut = true;
            if (m.data.find("to all\r\n") != std::string::npos) ++bigTransactions;
        }
    }
    // Counted with the two: the large post had not gone out whole by then.
    EXPECT_LT(bigTransactions, kMembers / kBatch);
    StopDaemon();
}

}  // namespace
}  // namespace vorna
