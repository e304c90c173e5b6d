// Beside a real Postfix: a post sent to the list address by SMTP goes through Postfix's
// pipe to vorna-companion deliver, through vorna in local mode, through vorna-companion run
// back into Postfix, which relays it to every member's mail host (a capturing server).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "support/beside_mta.h"
#include "support/postfix_server.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

using BesidePostfix = test::BesideMta;

TEST_F(BesidePostfix, APostSentToTheListReachesEveryMemberThroughPostfix) {
    Text("$SYS", "MailDomain", "lists.example.org");
    std::string why = test::PostfixServer::WhyNotAvailable();
    if (!why.empty()) GTEST_SKIP() << "no private Postfix here: " << why;

    test::SmtpCaptureServer members;  // the members' mail host
    ASSERT_TRUE(members.Start(test::CaptureOptions{})) << members.Output();
    // A copy of the program the pipe's user can reach wherever the build lies.
    std::string program = dir_ / "vorna-companion";
    std::filesystem::copy_file(test::BuiltProgram("vorna-companion"), program);
    test::PostfixOptions options;
    options.pipeAddresses = {"friends@lists.example.org"};
    options.pipeArgv = program + " -C " + dir_.Path() + " -T deliver ${user} -f ${sender}";
    options.pipeEnvironment = {"VORNA_EVENTS=" + events_};
    options.relayPort = members.Port();
    test::PostfixServer postfix;
    if (!postfix.Start(options)) GTEST_SKIP() << "Postfix cannot run here: " << postfix.Problem();

    StartListAndCompanion(postfix.Port(), program);
    ASSERT_TRUE(test::GiveTreeTo(dir_.Path(), "nobody"));

    // The post, by SMTP into Postfix as any sender's mail server would hand it over.
    auto sent =
        test::RunProgram({"/usr/bin/python3", "-c",
                          "import smtplib,sys\n"
                          "s=smtplib.SMTP('127.0.0.1',int(sys.argv[1]))\n"
                          "s.sendmail('alice@example.org',['friends@lists.example.org'],"
                          "'From: alice@example.org\\r\\nTo: friends@lists.example.org\\r\\n"
                          "Subject: through postfix\\r\\n\\r\\nHello all.\\r\\n')\n"
                          "s.quit()\n",
                          std::to_string(postfix.Port())},
                         {});
    ASSERT_EQ(sent, std::optional<int>(0));

    std::map<std::string, int> got;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (got.size() < 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        got.clear();
        for (const test::CapturedMessage& m : members.Messages())
            if (m.data.find("Subject: through postfix") != std::string::npos)
                for (const std::string& r : m.recipients) ++got[r];
    }
    std::map<std::string, int> expected{
        {"alice@example.org", 1}, {"bob@example.org", 1}, {"carol@example.org", 1}};
    EXPECT_EQ(got, expected) << postfix.Log() << Output() << CompanionOutput();

    ASSERT_TRUE(run_.Signal(SIGTERM));
    EXPECT_EQ(run_.WaitForExit(10s), std::optional<int>(0));
    // The events directory is the pipe user's now: vornactl as root would rightly refuse it.
    ASSERT_TRUE(test::GiveTreeTo(dir_.Path(), "root"));
    StopDaemon();
    postfix.Stop();
}

}  // namespace
}  // namespace vorna
