// Local mode beside an MTA, through the built programs only: vorna-companion deliver
// stores a post, vorna distributes it as forward files, vorna-companion run sends them to
// a real SMTP server (aiosmtpd, capturing). Every member gets the post once.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "config/config_store.h"
#include "delivery/hand_off.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "support/beside_mta.h"
#include "support/loopback_peer.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Adds a Deliver helper to the shared fixture; the tests use its data directory (dir_), event
// directory (events_), daemon (server_) and sending side (run_).
class BesideAnMta : public test::BesideMta {
  protected:
    // deliver as an MTA runs it: the message on standard input.
    std::optional<int> Deliver(const std::string& account, const std::string& sender,
                               const std::string& message) {
        // The message goes to a file so the shell can redirect it to standard input; each call
        // overwrites the same file, so calls must follow one another.
        test::WriteFile(dir_ / "incoming", message);
        // The values reach the shell as $0 to $4, not inside the script text, so a tag with "+" or
        // "/" or an empty sender arrives as one argument, unchanged. exec makes the exit code the
        // program's own, and VORNA_EVENTS puts its event in the directory the daemon listens on.
        return test::RunProgram(
            {"/bin/sh", "-c", "exec \"$0\" -C \"$1\" -T deliver \"$2\" -f \"$3\" < \"$4\"",
             test::BuiltProgram("vorna-companion"), dir_.Path(), account, sender,
             dir_ / "incoming"},
            {{"VORNA_EVENTS", events_}});
    }
};

// The expected map names three recipients, the sender alice among them, so a member's own post
// comes back to her.
TEST_F(BesideAnMta, APostReachesEveryMemberOnceThroughDeliverVornaAndRun) {
    test::SmtpCaptureServer relay;
    ASSERT_TRUE(relay.Start(test::CaptureOptions{})) << relay.Output();
    // The companion's run side is pointed at the capturing relay's port.
    StartListAndCompanion(relay.Port(), test::BuiltProgram("vorna-companion"));

    // LF line ends and no Return-Path, as an MTA's pipe hands a message over.
    EXPECT_EQ(Deliver("friends", "alice@example.org",
                      "From: Alice <alice@example.org>\nTo: friends@example.org\n"
                      "Subject: hello friends\n\nHello all.\n"),
              std::optional<int>(0));
    // Polls for up to 15 s until the first captured message arrives.
    auto end = std::chrono::steady_clock::now() + 15s;
    while (relay.Messages().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    // Without this pause, a second copy sent just after the first would go uncounted and the test
    // would pass.
    std::this_thread::sleep_for(300ms);  // room for a duplicate to show

    // Counts each recipient across all captured messages, so a member sent two copies, in one
    // message or in two, shows 2 instead of 1.
    std::map<std::string, int> got;
    for (const test::CapturedMessage& m : relay.Messages()) {
        EXPECT_NE(m.data.find("Subject: hello friends"), std::string::npos) << m.data;
        for (const std::string& r : m.recipients) ++got[r];
    }
    std::map<std::string, int> expected{
        {"alice@example.org", 1}, {"bob@example.org", 1}, {"carol@example.org", 1}};
    EXPECT_EQ(got, expected) << Output() << CompanionOutput();
    // The stored post is gone from the list's mailbox once vorna has taken it.
    EXPECT_TRUE(server_->WaitingMessages("friends").empty()) << "the post was taken";

    // SIGTERM stops the sending side in order.
    ASSERT_TRUE(run_.Signal(SIGTERM));
    // After SIGTERM the run side must exit with 0 within 10 s and log "Stopped".
    EXPECT_EQ(run_.WaitForExit(10s), std::optional<int>(0));
    EXPECT_TRUE(test::WaitForText(dir_ / "companion.out", "Stopped"));
    StopDaemon();
}

// 67 is EX_NOUSER in sysexits.h; only the daemon is started, since deliver needs no sending side.
TEST_F(BesideAnMta, DeliverForAStrangerExits67) {
    StartDaemon();
    EXPECT_EQ(Deliver("nobody", "x@example.org", "Subject: x\n\nx\n"), std::optional<int>(67));
    StopDaemon();
}

// Owners are entered before start so the forwarded mail has someone to reach.
TEST_F(BesideAnMta, WhatComesBackToTheBounceAddressReachesTheOwnersFromTheNullSender) {
    test::SmtpCaptureServer relay;
    ASSERT_TRUE(relay.Start(test::CaptureOptions{})) << relay.Output();
    Members("friends", "Owners", {{"owner@example.org", kOrdinaryMember}});
    StartListAndCompanion(relay.Port(), test::BuiltProgram("vorna-companion"));

    // Mail to the bounce address that is no delivery report: a person writing there.
    auto report = [](int n) {
        // n makes each subject distinct; an empty sender given to Deliver makes these null-sender
        // messages.
        return "From: carol@example.net\nTo: friends-bounces@example.org\n"
               "Subject: who runs this list? " +
               std::to_string(n) + "\n\nI keep getting mail from this address.\n";
    };
    // The plain bounce address and a tagged one; a stranger's, or a tag that is no plain
    // word, is refused (the MTA bounces).
    EXPECT_EQ(Deliver("friends-bounces", "", report(1)), std::optional<int>(0));
    // The account is matched without regard to case, and a tag made of letters, digits, "." and
    // "-" is accepted.
    EXPECT_EQ(Deliver("Friends-Bounces+m1.x-2", "", report(2)), std::optional<int>(0));
    // A bounce address of a list that does not exist is refused like any stranger.
    EXPECT_EQ(Deliver("nobody-bounces", "", report(3)), std::optional<int>(67));
    // A "/" in the tag makes the account refused, so nothing is written outside the mailbox.
    EXPECT_EQ(Deliver("friends-bounces+a/b", "", report(4)), std::optional<int>(67));

    // Two messages are awaited, one per accepted delivery.
    auto end = std::chrono::steady_clock::now() + 15s;
    while (relay.Messages().size() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    std::vector<test::CapturedMessage> got = relay.Messages();
    // Exactly two: the two refused deliveries stored nothing that could turn up later.
    ASSERT_EQ(got.size(), 2u) << Output() << CompanionOutput();
    for (const test::CapturedMessage& m : got) {
        EXPECT_EQ(m.recipients, std::vector<std::string>{"owner@example.org"});
        // The sender "<>" is what keeps a failure to reach the owners from producing yet another
        // report.
        EXPECT_EQ(m.sender, "<>") << "a report that cannot reach the owners must not come back";
        EXPECT_NE(m.data.find("who runs this list?"), std::string::npos);
    }
    // Both stored messages were taken from the bounce mailbox.
    EXPECT_TRUE(server_->WaitingMessages("friends-bounces").empty());
    // The daemon must not log that the bounce mailbox directory cannot be read.
    EXPECT_EQ(Output().find("friends-bounces/ cannot be read"), std::string::npos) << Output();
    StopDaemon();
}

// The relay refuses a member for good: the companion, as any MTA, returns a report to the
// member's keyed return path, stored in the list's bounce mailbox, and the daemon enters
// it into the member's bounce record.
TEST_F(BesideAnMta, ARecipientTheRelayRefusesComesBackAsAReportCountedForThatMember) {
    // The relay refuses bob permanently; alice and carol are accepted.
    test::CaptureOptions refusing;
    refusing.refuseRecipients = {"bob@example.org"};
    test::SmtpCaptureServer relay;
    ASSERT_TRUE(relay.Start(refusing)) << relay.Output();
    // VerpReturnPaths gives each member's copy a return path keyed to that member, which is how
    // the report is tied to bob.
    Flag("friends", "VerpReturnPaths", true);
    StartListAndCompanion(relay.Port(), test::BuiltProgram("vorna-companion"));
    EXPECT_EQ(Deliver("friends", "alice@example.org",
                      "From: alice@example.org\nTo: friends@example.org\nSubject: hi\n\nHi.\n"),
              std::optional<int>(0));
    // The daemon logs the parsed report; up to 20 s are allowed for send, report, store and
    // pickup.
    ASSERT_TRUE(test::WaitForText(dir_ / "daemon.out",
                                  "Delivery report for bob@example.org: failed 5.1.1 mailbox-gone, "
                                  "counted",
                                  20s))
        << Output() << CompanionOutput();
    EXPECT_TRUE(server_->WaitingMessages("friends-bounces").empty());
    // vornactl runs in the data directory and its output is captured into shown.
    std::string shown;
    ASSERT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "bounces", "friends"},
                               {{"VORNA_EVENTS", events_}}, 10s, &shown, dir_.Path()),
              std::optional<int>(0));
    // bob has one failure counted against the one post sent.
    EXPECT_NE(shown.find("bob@example.org active failures=1 posts=1"), std::string::npos) << shown;
    // alice's copy went through, so she has no bounce record at all.
    EXPECT_EQ(shown.find("alice@example.org"), std::string::npos) << shown;
    StopDaemon();
}

// Two sending sides on one directory would send every forward file twice.
TEST_F(BesideAnMta, ASecondRunOnTheSameDirectoryIsRefusedAndNamesTheFirst) {
    test::SmtpCaptureServer relay;
    ASSERT_TRUE(relay.Start(test::CaptureOptions{})) << relay.Output();
    // The first run side is started by the fixture and its PID is kept in run_.
    StartListAndCompanion(relay.Port(), test::BuiltProgram("vorna-companion"));
    std::string second;
    // The second run must exit with 1 instead of sending the same forward files again.
    EXPECT_EQ(
        test::RunProgram({test::BuiltProgram("vorna-companion"), "-C", dir_.Path(), "-T", "run"},
                         {{"VORNA_EVENTS", events_}}, 10s, &second),
        std::optional<int>(1));
    // The refusal names the PID of the run already active, taken from run_.
    EXPECT_NE(second.find("vorna-companion run already runs in this data directory (PID " +
                          std::to_string(run_.Pid()) + ")"),
              std::string::npos)
        << second;
    // The first one goes on sending.
    EXPECT_EQ(Deliver("friends", "alice@example.org",
                      "From: alice@example.org\nTo: friends@example.org\nSubject: once\n\nx\n"),
              std::optional<int>(0));
    auto end = std::chrono::steady_clock::now() + 15s;
    while (relay.Messages().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(relay.Messages().empty()) << CompanionOutput();
    StopDaemon();
}

TEST_F(BesideAnMta, RunSendsTheFilesWaitingAtItsStartAndRemovesThem) {
    test::SmtpCaptureServer relay;
    ASSERT_TRUE(relay.Start(test::CaptureOptions{})) << relay.Output();
    // Forward files are written before the run side starts, so only its start-up scan can find
    // them.
    std::string forward = server_->ForwardDirectory();
    std::filesystem::create_directories(forward);
    // Three batches holding four addresses: each file becomes one message, hence three messages
    // and four recipients below.
    for (const AddressBatch& batch : std::vector<AddressBatch>{
             {"a@example.org"}, {"b@example.org", "c@example.org"}, {"d@example.org"}}) {
        StringSource message("Subject: waiting\r\n\r\nsent at the start\r\n");
        // handedOver must be true, or the file would not be in the directory to send.
        ASSERT_TRUE(WriteForwardFile(forward + "/", "x@example.org", batch, message).handedOver);
    }
    StartListAndCompanion(relay.Port(), test::BuiltProgram("vorna-companion"));
    auto end = std::chrono::steady_clock::now() + 10s;
    DirSearch search;
    // Polls for up to 10 s until no "*.fwd" file remains, each removed after sending.
    while (search.First(forward + "/*.fwd", false, false) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(search.First(forward + "/*.fwd", false, false)) << CompanionOutput();
    std::map<std::string, int> got;
    for (const test::CapturedMessage& m : relay.Messages())
        for (const std::string& r : m.recipients) ++got[r];
    std::map<std::string, int> expected{
        {"a@example.org", 1}, {"b@example.org", 1}, {"c@example.org", 1}, {"d@example.org", 1}};
    EXPECT_EQ(got, expected) << CompanionOutput();
    // Three messages, not four: the batch of b and c goes as one message with two recipients.
    EXPECT_EQ(relay.Messages().size(), 3u);
    ASSERT_TRUE(run_.Signal(SIGTERM));
    EXPECT_EQ(run_.WaitForExit(10s), std::optional<int>(0));
    StopDaemon();
}

TEST_F(BesideAnMta, SighupMakesRunReadTheRelayAgain) {
    test::SmtpCaptureServer relay;
    ASSERT_TRUE(relay.Start(test::CaptureOptions{})) << relay.Output();
    // A free loopback port has no listener, so sending fails and the forward file is kept.
    StartListAndCompanion(test::FreeLoopbackPort(), test::BuiltProgram("vorna-companion"));
    std::string forward = server_->ForwardDirectory();
    StringSource message("Subject: held\r\n\r\nwaits for the right relay\r\n");
    ASSERT_TRUE(
        WriteForwardFile(forward + "/", "x@example.org", {"a@example.org"}, message).handedOver);
    // Posting forwardmail makes run try the waiting file now instead of at its next interval.
    ASSERT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "forwardmail"},
                               {{"VORNA_EVENTS", events_}}),
              std::optional<int>(0));
    // The failed attempt is logged as kept, so the file is still there for after the reload.
    EXPECT_TRUE(test::WaitForText(dir_ / "companion.out", "kept for a retry")) << CompanionOutput();

    // The relay is changed in the store while run is active; run has not read it yet.
    ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(ConfigWriteString(store, "$SYS", "CompanionRelay",
                                  "[127.0.0.1]:" + std::to_string(relay.Port())));
    ASSERT_TRUE(ConfigClose(store));
    // SIGHUP makes run read the settings again and retry with the new relay.
    ASSERT_TRUE(run_.Signal(SIGHUP));
    auto end = std::chrono::steady_clock::now() + 10s;
    while (relay.Messages().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    // Exactly one message: the held file is sent once after the reload, not once per attempt.
    ASSERT_EQ(relay.Messages().size(), 1u) << CompanionOutput();
    EXPECT_EQ(relay.Messages()[0].recipients, std::vector<std::string>{"a@example.org"});
    // The reload is logged exactly once for the one SIGHUP.
    EXPECT_EQ(test::CountText(dir_ / "companion.out", "Reloading the settings"), 1);
    ASSERT_TRUE(run_.Signal(SIGTERM));
    EXPECT_EQ(run_.WaitForExit(10s), std::optional<int>(0));
    StopDaemon();
}

}  // namespace
}  // namespace vorna
