// Local mode beside an MTA, through the built programs only: vorna-companion deliver
// stores a post, vorna distributes it as forward files, vorna-companion run sends them to
// a real SMTP server (aiosmtpd, capturing). Every member gets the post once.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "support/beside_mta.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

class BesideAnMta : public test::BesideMta {
  protected:
    // deliver as an MTA runs it: the message on standard input.
    std::optional<int> Deliver(const std::string& account, const std::string& sender,
                               const std::string& message) {
        test::WriteFile(dir_ / "incoming", message);
        return test::RunProgram(
            {"/bin/sh", "-c", "exec \"$0\" -C \"$1\" -T deliver \"$2\" -f \"$3\" < \"$4\"",
             test::BuiltProgram("vorna-companion"), dir_.Path(), account, sender,
             dir_ / "incoming"},
            {{"VORNA_EVENTS", events_}});
    }
};

TEST_F(BesideAnMta, APostReachesEveryMemberOnceThroughDeliverVornaAndRun) {
    test::SmtpCaptureServer relay;
    ASSERT_TRUE(relay.Start(test::CaptureOptions{})) << relay.Output();
    StartListAndCompanion(relay.Port(), test::BuiltProgram("vorna-companion"));

    // LF line ends and no Return-Path, as an MTA's pipe hands a message over.
    EXPECT_EQ(Deliver("friends", "alice@example.org",
                      "From: Alice <alice@example.org>\nTo: friends@example.org\n"
                      "Subject: hello friends\n\nHello all.\n"),
              std::optional<int>(0));
    auto end = std::chrono::steady_clock::now() + 15s;
    while (relay.Messages().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);  // room for a duplicate to show

    std::map<std::string, int> got;
    for (const test::CapturedMessage& m : relay.Messages()) {
        EXPECT_NE(m.data.find("Subject: hello friends"), std::string::npos) << m.data;
        for (const std::string& r : m.recipients) ++got[r];
    }
    std::map<std::string, int> expected{
        {"alice@example.org", 1}, {"bob@example.org", 1}, {"carol@example.org", 1}};
    EXPECT_EQ(got, expected) << Output() << CompanionOutput();
    EXPECT_TRUE(server_->WaitingMessages("friends").empty()) << "the post was taken";

    // SIGTERM stops the sending side in order.
    ASSERT_TRUE(run_.Signal(SIGTERM));
    EXPECT_EQ(run_.WaitForExit(10s), std::optional<int>(0));
    EXPECT_TRUE(test::WaitForText(dir_ / "companion.out", "Stopped"));
    StopDaemon();
}

TEST_F(BesideAnMta, DeliverForAStrangerExits67) {
    StartDaemon();
    EXPECT_EQ(Deliver("nobody", "x@example.org", "Subject: x\n\nx\n"), std::optional<int>(67));
    StopDaemon();
}

}  // namespace
}  // namespace vorna
