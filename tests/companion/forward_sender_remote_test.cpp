// The companion's sending side against a real SMTP server (aiosmtpd, capturing): forward
// files go out and disappear, a relay that is down gets them later, and each recipient's
// answer (accepted, refused for good, try later) decides what stays in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "companion/companion_settings.h"
#include "companion/forward_sender.h"
#include "delivery/delivery_journal.h"
#include "delivery/forward_file.h"
#include "delivery/hand_off.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "platform/named_event.h"
#include "support/loopback_peer.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::CaptureOptions;
using test::SmtpCaptureServer;
using test::TempDir;

// Each line ends in CRLF, and one line starts with a dot. SMTP's DATA phase doubles such a dot on
// the wire. The tests compare the captured data with this string byte for byte, so the dot has to
// survive the round trip unchanged.
const std::string kMessage = "From: ann@example.org\r\nSubject: post\r\n\r\nHello.\r\n.dot\r\n";

// Each test gets its own temporary directory holding the forward directory, the events and the
// companion log. The helpers below hand over files, list what is still waiting, and read what the
// sender logged.
class SendingSide : public ::testing::Test {
  protected:
    void SetUp() override {
        // This is set before any sender or event is made in a test. The event the sender waits on
        // and the one the tests pulse then meet in this test's directory.
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        // Hand writes into this directory and the sender scans it, so it must exist first.
        ASSERT_TRUE(MakeDirectory(Forward()));
        context_ = LogContextCreate();
        // Log() searches this file for the sender's own wording.
        SetLogTargets(context_.get(), dir_ / "companion.log", 1);
    }
    void TearDown() override { LogContextClose(context_); }

    std::string Forward() const { return dir_ / "forward"; }
    // Timeouts of five seconds make a relay that is away fail quickly. The two short retry delays
    // let the relay-down test see a retry round, and the delivery that follows, within its
    // ten-second limits. The SMTP side and the sender share one log identity.
    ForwardSenderSettings Settings(uint16_t port) {
        ForwardSenderSettings s;
        s.directory = Forward();
        s.smtp.server = "[127.0.0.1]";
        s.smtp.port = port;
        s.smtp.identity = LogIdentityCreate(context_.get(), "Companio");
        s.smtp.greetingTimeoutSeconds = 5;
        s.smtp.replyTimeoutSeconds = 5;
        s.identity = s.smtp.identity;
        s.retryDelays = {100ms, 200ms};
        return s;
    }
    // A forward file as the daemon writes it (with blocks: each recipient's own fields).
    void Hand(const std::string& sender, const std::vector<std::string>& recipients,
              const std::vector<std::string>& blocks = {}) {
        StringSource source(kMessage);
        // A failed ASSERT inside a helper ends only this helper. The calling test goes on,
        // although the failure is still recorded.
        ForwardOutcome out = WriteForwardFile(Forward() + "/", sender, recipients, source, blocks);
        ASSERT_TRUE(out.handedOver) << out.problem;
    }
    std::vector<std::string> ForwardFiles() const {
        std::vector<std::string> names;
        DirSearch search;
        // Only plain files are collected. A broken/ subdirectory, where damaged files are moved
        // aside, is therefore not counted as waiting.
        if (search.First(Forward() + "/*", false, true)) {
            do
                if (!search.Entry().isDirectory) names.push_back(search.Entry().name);
            while (search.Next());
        }
        return names;
    }
    // This polls every 20 ms until the forward directory holds no file. It returns false once the
    // limit passes with files still there.
    bool WaitUntilEmpty(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ForwardFiles().empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string Log() {
        // Flushing first makes lines logged by the sender's thread readable here. The result is
        // empty while no log file exists yet.
        FlushLogFiles();
        return test::Exists(dir_ / "companion.log") ? test::ReadFile(dir_ / "companion.log") : "";
    }
    // Recipient -> how many messages reached it.
    static std::map<std::string, int> Deliveries(const SmtpCaptureServer& server) {
        // Counts are summed over every captured message. A recipient reached twice shows 2, so an
        // expected map of ones also proves that nobody was sent to twice.
        std::map<std::string, int> count;
        for (const test::CapturedMessage& m : server.Messages())
            for (const std::string& r : m.recipients) ++count[r];
        return count;
    }

    TempDir dir_;
    LogContextPtr context_;
};

// The sender runs on its own thread until the directory is empty. Only then is it stopped and
// joined, so the server's messages are read after all sending ends.
TEST_F(SendingSide, ThreeFilesAreSentAndRemoved) {
    SmtpCaptureServer server;
    ASSERT_TRUE(server.Start(CaptureOptions{})) << server.Output();
    Hand("friends-bounces@lists.example.org", {"a@example.org", "b@example.org"});
    Hand("friends-bounces@lists.example.org", {"c@example.org"});
    Hand("<>", {"d@example.org"});
    ForwardSender sender(Settings(server.Port()));
    // std::jthread hands its own stop token to the lambda. request_stop() below is what ends Run.
    std::jthread run([&](std::stop_token stop) { sender.Run(stop); });
    ASSERT_TRUE(WaitUntilEmpty(10s)) << Log();
    run.request_stop();
    run.join();

    std::vector<test::CapturedMessage> messages = server.Messages();
    ASSERT_EQ(messages.size(), 3u);
    // The sending order is not fixed, so messages are sorted by their recipient lists. {a,b} < {c}
    // < {d}, which makes messages[2] the file with the "<>" sender.
    std::sort(messages.begin(), messages.end(),
              [](const auto& a, const auto& b) { return a.recipients < b.recipients; });
    EXPECT_EQ(messages[0].sender, "friends-bounces@lists.example.org");
    EXPECT_EQ(messages[0].recipients, (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_EQ(messages[2].sender, "<>");
    for (const auto& m : messages) EXPECT_EQ(m.data, kMessage);
}

TEST_F(SendingSide, AFileHandedOverLaterIsSentOnTheForwardPulse) {
    SmtpCaptureServer server;
    ASSERT_TRUE(server.Start(CaptureOptions{})) << server.Output();
    ForwardSender sender(Settings(server.Port()));
    std::jthread run([&](std::stop_token stop) { sender.Run(stop); });
    // The file appears only after this pause. Only a wake-up can then bring it out before the next
    // periodic scan.
    std::this_thread::sleep_for(300ms);  // the first look found nothing
    Hand("x@lists.example.org", {"late@example.org"});
    NamedEvent forward;
    // The event is opened under the same name inside VORNA_EVENTS, so this pulse reaches the
    // waiting sender.
    ASSERT_TRUE(forward.OpenOrCreate(kEventForwardMail));
    ASSERT_TRUE(forward.Pulse());
    // Far sooner than the periodic look.
    ASSERT_TRUE(WaitUntilEmpty(5s)) << Log();
    EXPECT_EQ(Deliveries(server)["late@example.org"], 1);
}

TEST_F(SendingSide, ARelayDownAtFirstGetsEveryFileOnceWhenItComesBack) {
    // Nobody listens on this port yet, so every first attempt fails to connect.
    uint16_t port = test::FreeLoopbackPort();
    Hand("x@lists.example.org", {"a@example.org"});
    Hand("x@lists.example.org", {"b@example.org", "c@example.org"});
    Hand("x@lists.example.org", {"d@example.org"});
    ForwardSender sender(Settings(port));
    std::jthread run([&](std::stop_token stop) { sender.Run(stop); });
    // A failed round at least (polled: a loaded machine may take longer than a fixed pause).
    auto end = std::chrono::steady_clock::now() + 10s;
    // The loop waits for the log to show at least one failed round, or for ten seconds to pass.
    while (Log().find("kept for a retry") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(Log().find("kept for a retry"), std::string::npos);
    EXPECT_EQ(ForwardFiles().size(), 3u) << "nothing is dropped while the relay is away";

    SmtpCaptureServer server;
    CaptureOptions options;
    // The server takes the very port the sender keeps retrying, so a later retry round finds it.
    options.port = port;
    ASSERT_TRUE(server.Start(options)) << server.Output();
    ASSERT_TRUE(WaitUntilEmpty(10s)) << Log();
    run.request_stop();
    run.join();
    std::map<std::string, int> expected{
        {"a@example.org", 1}, {"b@example.org", 1}, {"c@example.org", 1}, {"d@example.org", 1}};
    // b and c share one file, yet each still counts exactly once, and so does every other
    // recipient.
    EXPECT_EQ(Deliveries(server), expected);
}

TEST_F(SendingSide, RefusedForGoodIsDroppedTryLaterIsKeptAndDelivered) {
    SmtpCaptureServer server;
    CaptureOptions options;
    options.refuseRecipients = {"gone@example.org"};
    options.deferRecipientsOnce = {"busy@example.org"};
    ASSERT_TRUE(server.Start(options)) << server.Output();
    Hand("x@lists.example.org", {"ok@example.org", "gone@example.org", "busy@example.org"});
    // Only one file was handed over, so it is the one at(0) returns.
    std::string name = ForwardFiles().at(0);
    ForwardSender sender(Settings(server.Port()));

    // SendFile handles one file directly, without Run's loop. The outcome counts each recipient by
    // the relay's answer: ok accepted, gone refused for good, busy deferred. Because one recipient
    // remains, the kind is kRetry.
    ForwardFileOutcome first = sender.SendFile(name);
    EXPECT_EQ(first.kind, ForwardOutcomeKind::kRetry);
    EXPECT_EQ(first.accepted, 1u);
    EXPECT_EQ(first.refused, 1u);
    EXPECT_EQ(first.remaining, 1u);
    EXPECT_NE(Log().find("refused for good for gone@example.org: 550"), std::string::npos) << Log();
    // The file now holds only the recipient still to do, and the whole message.
    ForwardHeader header;
    std::string problem;
    // After the first attempt the file is rewritten in place. It now names only the deferred
    // recipient, keeps the sender, and the message after messageOffset is byte for byte the
    // original.
    std::string bytes = test::ReadFile(Forward() + "/" + name);
    ASSERT_TRUE(ParseForwardHeader(bytes, header, problem)) << problem;
    EXPECT_EQ(header.recipients, std::vector<std::string>{"busy@example.org"});
    EXPECT_EQ(header.sender, "x@lists.example.org");
    EXPECT_EQ(bytes.substr(header.messageOffset), kMessage);

    // The server defers busy only once, so this attempt is accepted. The finished file is then
    // removed.
    ForwardFileOutcome second = sender.SendFile(name);
    EXPECT_EQ(second.kind, ForwardOutcomeKind::kSent);
    EXPECT_EQ(second.accepted, 1u);
    EXPECT_TRUE(ForwardFiles().empty());
    // ok appears once, which shows the second attempt sent only to the recipient left in the file.
    // gone never appears.
    std::map<std::string, int> expected{{"ok@example.org", 1}, {"busy@example.org", 1}};
    EXPECT_EQ(Deliveries(server), expected);
}

// Recipients with header fields of their own go one by one, each with its own fields
// before the message; a retry keeps each waiting recipient's fields with it.
TEST_F(SendingSide, RecipientsWithTheirOwnFieldsGoOneByOneAndARetryKeepsThem) {
    SmtpCaptureServer server;
    CaptureOptions options;
    options.refuseRecipients = {"gone@example.org"};
    options.deferRecipientsOnce = {"busy@example.org"};
    ASSERT_TRUE(server.Start(options)) << server.Output();
    std::vector<std::string> recipients{"ok@example.org", "gone@example.org", "busy@example.org"};
    std::vector<std::string> blocks;
    // Each recipient gets a one-line block of its own naming it. A captured message can therefore
    // be matched to the block that should precede it.
    for (const std::string& r : recipients) blocks.push_back("X-Own: " + r + "\r\n");
    Hand("x@lists.example.org", recipients, blocks);
    std::string name = ForwardFiles().at(0);
    ForwardSender sender(Settings(server.Port()));

    ForwardFileOutcome first = sender.SendFile(name);
    EXPECT_EQ(first.kind, ForwardOutcomeKind::kRetry);
    EXPECT_EQ(first.accepted, 1u);
    EXPECT_EQ(first.refused, 1u);
    EXPECT_EQ(first.remaining, 1u);
    ForwardHeader header;
    std::string problem;
    std::string bytes = test::ReadFile(Forward() + "/" + name);
    ASSERT_TRUE(ParseForwardHeader(bytes, header, problem)) << problem;
    EXPECT_EQ(header.recipients, std::vector<std::string>{"busy@example.org"});
    // Blocks are kept in step with the recipients. Only busy's block survives the rewrite.
    EXPECT_EQ(header.blocks, std::vector<std::string>{"X-Own: busy@example.org\r\n"});
    EXPECT_EQ(bytes.substr(header.messageOffset), kMessage);

    EXPECT_EQ(sender.SendFile(name).kind, ForwardOutcomeKind::kSent);
    EXPECT_TRUE(ForwardFiles().empty());
    std::map<std::string, int> expected{{"ok@example.org", 1}, {"busy@example.org", 1}};
    EXPECT_EQ(Deliveries(server), expected);
    // Each recipient got a message of its own: its own block, followed directly by the unchanged
    // message.
    for (const test::CapturedMessage& m : server.Messages()) {
        ASSERT_EQ(m.recipients.size(), 1u);
        EXPECT_EQ(m.data, "X-Own: " + m.recipients[0] + "\r\n" + kMessage);
    }
}

// Blocks of many recipients reach past the first read of a file: the header is read whole.
TEST_F(SendingSide, BlocksLongerThanTheFirstReadAreTakenWhole) {
    SmtpCaptureServer server;
    ASSERT_TRUE(server.Start(CaptureOptions{})) << server.Output();
    std::vector<std::string> recipients;
    std::vector<std::string> blocks;
    // Each block is the X-Own line plus 14 folded lines of tab, 70 letters and CRLF. That is 73
    // bytes a line, 1022 bytes, or about 1 KB for each recipient.
    for (size_t i = 0; i < kForwardBlockRecipientCount; ++i) {
        recipients.push_back("m" + std::to_string(i) + "@example.org");
        std::string block = "X-Own: " + recipients.back() + "\r\n";
        for (int line = 0; line < 14; ++line) block += "\t" + std::string(70, 'p') + "\r\n";
        blocks.push_back(block);
    }
    Hand("x@lists.example.org", recipients, blocks);
    ForwardSender sender(Settings(server.Port()));
    ForwardFileOutcome outcome = sender.SendFile(ForwardFiles().at(0));
    EXPECT_EQ(outcome.kind, ForwardOutcomeKind::kSent) << Log();
    EXPECT_EQ(outcome.accepted, recipients.size()) << Log();
    ASSERT_EQ(server.Messages().size(), recipients.size());
    for (const test::CapturedMessage& m : server.Messages()) {
        ASSERT_EQ(m.recipients.size(), 1u);
        // rfind with position 0 checks a prefix. The data must begin with this recipient's own
        // line and then its first folded line.
        EXPECT_EQ(m.data.rfind("X-Own: " + m.recipients[0] + "\r\n\t", 0), 0u);
        // After its block, each message still ends with the whole original message.
        EXPECT_EQ(m.data.substr(m.data.size() - kMessage.size()), kMessage);
    }
}

TEST_F(SendingSide, ARecipientListLongerThanTheFirstReadIsTakenWhole) {
    SmtpCaptureServer server;
    ASSERT_TRUE(server.Start(CaptureOptions{})) << server.Output();
    std::vector<std::string> many;
    for (int i = 0; i < 4000; ++i) many.push_back("member" + std::to_string(i) + "@example.org");
    Hand("x@lists.example.org", many);  // about 100 KB of recipients
    ForwardSender sender(Settings(server.Port()));
    ForwardFileOutcome outcome = sender.SendFile(ForwardFiles().at(0));
    EXPECT_EQ(outcome.kind, ForwardOutcomeKind::kSent) << Log();
    EXPECT_EQ(outcome.accepted, many.size());
    ASSERT_EQ(server.Messages().size(), 1u);
    // All 4000 recipients arrive in one message, in the order they were handed over.
    EXPECT_EQ(server.Messages()[0].recipients, many);
    EXPECT_EQ(server.Messages()[0].data, kMessage);
}

TEST_F(SendingSide, AFileTooOldIsGivenUpWithItsRecipientsLogged) {
    Hand("x@lists.example.org", {"a@example.org", "b@example.org"});
    std::string name = ForwardFiles().at(0);
    // Nothing listens on this port. A giveUpAge of zero makes the file already too old before any
    // sending.
    ForwardSenderSettings settings = Settings(test::FreeLoopbackPort());  // nobody listens
    settings.giveUpAge = 0s;
    ForwardSender sender(settings);
    ForwardFileOutcome outcome = sender.SendFile(name);
    // Giving up counts as finished. The outcome is kSent with both recipients counted as refused,
    // and the file is removed.
    EXPECT_EQ(outcome.kind, ForwardOutcomeKind::kSent);
    EXPECT_EQ(outcome.refused, 2u);
    EXPECT_TRUE(ForwardFiles().empty());
    // The age appears in hours here, and the log lists every recipient that was not delivered to.
    EXPECT_NE(Log().find("given up after 0 hours; not delivered to a@example.org, b@example.org"),
              std::string::npos)
        << Log();
}

TEST_F(SendingSide, ABrokenFileIsMovedAsideAndTheOthersGoOn) {
    SmtpCaptureServer server;
    ASSERT_TRUE(server.Start(CaptureOptions{})) << server.Output();
    // A .fwd name with content that is not a forward file, beside a .tmp file, which stands for
    // one still being written.
    test::WriteFile(Forward() + "/00000000.fwd", "V000 not a forward file");
    test::WriteFile(Forward() + "/00000001.tmp", "being written");
    Hand("x@lists.example.org", {"a@example.org"});
    ForwardSender sender(Settings(server.Port()));
    std::jthread run([&](std::stop_token stop) { sender.Run(stop); });
    auto end = std::chrono::steady_clock::now() + 10s;
    // The loop waits until only the .tmp file is left, meaning the broken file was moved and the
    // good one sent.
    while (ForwardFiles() != std::vector<std::string>{"00000001.tmp"} &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    run.request_stop();
    run.join();
    EXPECT_EQ(ForwardFiles(), std::vector<std::string>{"00000001.tmp"}) << "a .tmp is never taken";
    // The broken file is kept under broken/, which ForwardFiles skips because it is a directory.
    EXPECT_TRUE(test::Exists(Forward() + "/broken/00000000.fwd"));
    EXPECT_NE(Log().find("00000000.fwd: broken forward file (not a forward file"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Deliveries(server)["a@example.org"], 1);
}

// Files sent one after the other go on one session to the relay (RSET between them),
// pipelined when offered, and each recipient's fate is the relay's own answer to it.
TEST_F(SendingSide, FilesFollowEachOtherOnOneSessionWithExactFates) {
    SmtpCaptureServer server;
    CaptureOptions options;
    options.pipelining = true;
    options.refuseRecipients = {"gone@example.org"};
    options.deferRecipientsOnce = {"busy@example.org"};
    ASSERT_TRUE(server.Start(options)) << server.Output();
    Hand("x@lists.example.org", {"a@example.org", "gone@example.org"});
    Hand("x@lists.example.org", {"busy@example.org", "b@example.org"});
    Hand("<>", {"c@example.org"});
    // The expectations below rely on the sorted names following the order the files were handed
    // over in.
    std::vector<std::string> names = ForwardFiles();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    ForwardSender sender(Settings(server.Port()));

    std::vector<ForwardFileOutcome> outcomes;
    // One sender sends the three files one after the other, so it can keep a single session open
    // between them.
    for (const std::string& name : names) outcomes.push_back(sender.SendFile(name));

    EXPECT_EQ(outcomes[0].kind, ForwardOutcomeKind::kSent);
    EXPECT_EQ(outcomes[0].refused, 1u);
    // The second file is kRetry: b was accepted and busy was deferred. busy is not sent again in
    // this test, so it is absent from the expected map.
    EXPECT_EQ(outcomes[1].kind, ForwardOutcomeKind::kRetry);
    EXPECT_EQ(outcomes[1].accepted, 1u);
    EXPECT_EQ(outcomes[1].remaining, 1u);
    EXPECT_EQ(outcomes[2].kind, ForwardOutcomeKind::kSent);
    EXPECT_NE(Log().find("refused for good for gone@example.org: 550 5.1.1 <gone@example.org>"),
              std::string::npos)
        << Log();
    std::map<std::string, int> expected{
        {"a@example.org", 1}, {"b@example.org", 1}, {"c@example.org", 1}};
    EXPECT_EQ(Deliveries(server), expected);
    // One connection served all three files. Three files on one session need an RSET between each
    // pair, which makes two.
    EXPECT_EQ(server.Connections(), 1);
    std::vector<std::string> commands = server.Commands(1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RSET"), 2);
    // Commands queued ahead of replies show that the client pipelined once the server offered it.
    EXPECT_FALSE(server.CommandsAhead().empty()) << "pipelined";
}

// The companion's own keys name the daemon's values unless set: the give-up age is
// MaxQueueDays and the sessions SMTPConnections; the retries wait as the queue's do.
TEST(CompanionSettingsShared, GiveUpAgeConnectionsAndRetriesAreTheQueues) {
    // Each case gives the INI keys added under [$SYS] and the give-up days and connection count
    // expected from them.
    struct Case {
        std::string keys;
        uint32_t giveUpDays;
        uint32_t connections;
    };
    // With no keys the values are 5 days and 4 connections. The daemon's MaxQueueDays and
    // SMTPConnections give 9 and 7. Where the companion's own CompanionGiveUpDays and
    // CompanionConnections are also set, they win, giving 2 and 3.
    for (const Case& c :
         {Case{"", 5, 4}, Case{"   MaxQueueDays=9\r\n   SMTPConnections=7\r\n", 9, 7},
          Case{"   MaxQueueDays=9\r\n   CompanionGiveUpDays=2\r\n"
               "   SMTPConnections=7\r\n   CompanionConnections=3\r\n",
               2, 3}}) {
        SCOPED_TRACE(c.keys);
        TempDir dir;
        test::WriteFile(dir / "VORNA.TNI",
                        "[$SYS]\r\n   LocalPilcor=(1)1\r\n" + c.keys + "[/$SYS]\r\n");
        bool opened = false;
        CompanionSettings settings =
            ReadCompanionSettings(dir / "VORNA.TNI", true, dir.Path(), opened);
        ASSERT_TRUE(opened);
        EXPECT_EQ(settings.giveUpDays, c.giveUpDays);
        EXPECT_EQ(settings.connections, c.connections);
    }
    // Delay i is RetryDelaySeconds(i + 1), so the first delay is the queue's first retry. The list
    // ends on the longest delay.
    std::vector<std::chrono::milliseconds> delays = QueueRetryDelays();
    ASSERT_FALSE(delays.empty());
    for (size_t i = 0; i < delays.size(); ++i)
        EXPECT_EQ(delays[i], std::chrono::seconds(RetryDelaySeconds(i + 1)));
    EXPECT_EQ(delays.back(), std::chrono::seconds(kLongestRetryDelaySeconds));
}

}  // namespace
}  // namespace vorna
