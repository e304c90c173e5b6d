// Bounces in remote mode: each member's copy goes to a real SMTP server from its own keyed
// return path; a refusal there, and a report fetched with POP3 from the list's bounce
// account (a private Dovecot), are entered into the members' bounce records.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "config/config_store.h"
#include "crypto/bounce_token.h"
#include "lists/member_store.h"
#include "support/dovecot_server.h"
#include "support/settings_support.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// A failed 5.2.2 report to the given return path for one recipient, which the daemon counts as a
// temporary failure.
std::string Report(const std::string& returnPath, const std::string& recipient) {
    return "Delivered-To: " + returnPath +
           "\r\nFrom: MAILER-DAEMON@mx.example.net\r\nTo: " + returnPath +
           "\r\nSubject: Undelivered Mail Returned to Sender\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\r\n\r\n"
           "--r\r\nContent-Type: text/plain\r\n\r\nThe mailbox is full.\r\n\r\n"
           "--r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; "
           "mx.example.net\r\n\r\nFinal-Recipient: rfc822; " +
           recipient +
           "\r\nAction: failed\r\nStatus: 5.2.2\r\nRemote-MTA: dns; mx.example.net\r\n"
           "Diagnostic-Code: smtp; 552 5.2.2 Mailbox full\r\n\r\n--r--\r\n";
}

// A text store in remote mode with the servers, the administrator's account "lists" and
// the log on the screen; the caller adds the lists and closes it.
ConfigHandle RemoteStore(const test::TempDir& dir, uint16_t popPort, uint16_t smtpPort,
                         const std::string& adminPassword) {
    // The && chain stops at the first failing write; EXPECT_TRUE is used because gtest's ASSERT
    // macros need a void function and this one returns the handle, which callers check themselves.
    ConfigHandle store = ConfigCreate(dir / "VORNA.TNI", true);
    bool good = store && test::WriteRemoteModeKeys(store, popPort, smtpPort) &&
                ConfigWriteString(store, "$SYS", "AdminName", "lists") &&
                ConfigWriteString(store, "$SYS", "AdminPassword", adminPassword) &&
                ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3});
    EXPECT_TRUE(good);
    return store;
}

bool WaitFor(const std::string& file, const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (test::CountText(file, text) > 0) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(RemoteBounces, ARefusalAndAReportFromTheBounceAccountCountForTheirMembers) {
    ASSERT_TRUE(test::DovecotServer::Installed()) << "scripts/setup.sh installs Dovecot";
    test::TempDir dir;
    test::DovecotServer pop;
    // The list's mailbox, the administrator's and the list's separate bounce account, each with
    // the password the store is given below.
    ASSERT_TRUE(pop.AddUser("open", "list pw"));
    ASSERT_TRUE(pop.AddUser("lists", "admin pw"));
    ASSERT_TRUE(pop.AddUser("open-bounces", "bounce pw"));
    std::string error;
    ASSERT_TRUE(pop.Start(&error)) << error;
    test::CaptureOptions refusing;
    // The capture server refuses this recipient at RCPT, so its failure comes from the daemon's
    // own queue and not from a report.
    refusing.refuseRecipients = {"dead@example.org"};
    test::SmtpCaptureServer smtp;
    ASSERT_TRUE(smtp.Start(refusing));
    // The post the daemon fetches from the list's mailbox once it starts.
    ASSERT_TRUE(pop.PlaceMessage("open",
                                 "From: alice@example.org\r\nTo: open@example.org\r\n"
                                 "Subject: hello\r\n\r\nHi.\r\n"));
    {
        ConfigHandle store = RemoteStore(dir, pop.Port(), smtp.Port(), "admin pw");
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigWriteString(store, "open", "Password", "list pw"));
        ASSERT_TRUE(ConfigWriteString(store, "open", "Abbreviation", "open"));
        ASSERT_TRUE(ConfigWriteVar(store, "open", "interval", uint32_t{1}));
        ASSERT_TRUE(ConfigWriteVar(store, "open", "VerpReturnPaths", true));
        // The report placed below goes to this account, not to the list's own mailbox.
        ASSERT_TRUE(ConfigWriteString(store, "open", "BounceLoginName", "open-bounces"));
        ASSERT_TRUE(ConfigWriteString(store, "open", "BouncePassword", "bounce pw"));
        MemberSet members;
        for (const char* m : {"alice@example.org", "bob@example.org", "dead@example.org"})
            members.AddMember(m, kOrdinaryMember);
        ASSERT_TRUE(StoreMemberSet(store, "open", "Members", members));
        ASSERT_TRUE(ConfigClose(store));
    }
    test::ChildProcess daemon;
    std::string events = dir / "events";
    std::string out = dir / "daemon.out";
    ASSERT_TRUE(daemon.Start({test::BuiltProgram("vorna"), "T"}, dir.Path(),
                             {{"VORNA_EVENTS", events}}, out));

    // The server refuses dead@ at RCPT: the queue's refusal counts as a report would.
    ASSERT_TRUE(WaitFor(
        out, "Delivery report for dead@example.org: failed 5.1.1 mailbox-gone, counted", 30s))
        << test::ReadFile(out);
    std::map<std::string, std::string> returnPaths;
    for (const test::CapturedMessage& m : smtp.Messages())
        for (const std::string& r : m.recipients) returnPaths[r] = m.sender;
    // Only accepted copies are captured, so the refused member is missing and two return paths are
    // expected.
    ASSERT_EQ(returnPaths.size(), 2u) << test::ReadFile(out);
    EXPECT_NE(returnPaths["alice@example.org"], returnPaths["bob@example.org"]);
    // The token follows the bounce login name, not the list's name.
    EXPECT_EQ(returnPaths["bob@example.org"].rfind("open-bounces+", 0), 0u);

    // Later bob's mailbox server writes a report; it reaches the bounce account.
    ASSERT_TRUE(pop.PlaceMessage("open-bounces",
                                 Report(returnPaths["bob@example.org"], "bob@example.org")));
    ASSERT_TRUE(
        WaitFor(out, "Delivery report for bob@example.org: failed 5.2.2 temporary, counted", 30s))
        << test::ReadFile(out);
    // Waits up to five seconds, 100 rounds of 50 ms, for the fetched report to be deleted from the
    // account.
    for (int i = 0; i < 100 && pop.MessageCount("open-bounces") > 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pop.MessageCount("open-bounces"), 0u);

    std::string shown;
    ASSERT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "bounces", "open"},
                               {{"VORNA_EVENTS", events}}, 10s, &shown, dir.Path()),
              std::optional<int>(0));
    // The refusal and the report each made one failure over the one post.
    EXPECT_NE(shown.find("dead@example.org active failures=1 posts=1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("bob@example.org active failures=1 posts=1"), std::string::npos) << shown;
    // Stops the daemon through vornactl; exit code 0 within 15 seconds is part of the test.
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"},
                               {{"VORNA_EVENTS", events}}),
              std::optional<int>(0));
    EXPECT_EQ(daemon.WaitForExit(15s), std::optional<int>(0));
}

// One POP3 account for the reports of every list: each report goes to the list its bounce
// address names, and mail there that names no list to the administrator.
TEST(RemoteBounces, ASharedBounceAccountServesEveryListWithoutOneOfItsOwn) {
    ASSERT_TRUE(test::DovecotServer::Installed()) << "scripts/setup.sh installs Dovecot";
    test::TempDir dir;
    test::DovecotServer pop;
    // Both lists, the administrator and the shared bounce account; neither list is given a bounce
    // login of its own.
    for (const char* user : {"open", "other", "lists", "bounces"})
        ASSERT_TRUE(pop.AddUser(user, "pw"));
    std::string error;
    ASSERT_TRUE(pop.Start(&error)) << error;
    test::SmtpCaptureServer smtp;
    ASSERT_TRUE(smtp.Start(test::CaptureOptions{}));
    // The secret is the data directory's: the first post of each list is post 1.
    const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Written into the data directory so the daemon signs tokens with the same key the test uses
    // for MakeBounceToken.
    test::WriteFile(dir / "BounceSecret.key", secret + "\n");
    for (const char* list : {"open", "other"}) {
        // The return path is built as the daemon would build it: the list's bounce name, a plus
        // and the token for post 1 and that list's member.
        std::string path = std::string(list) + "-bounces+" +
                           MakeBounceToken(secret, 1, std::string("bob@") + list + ".example") +
                           "@example.org";
        ASSERT_TRUE(pop.PlaceMessage(list, std::string("From: alice@example.org\r\nTo: ") + list +
                                               "@example.org\r\nSubject: hello\r\n\r\nHi.\r\n"));
        ASSERT_TRUE(
            pop.PlaceMessage("bounces", Report(path, std::string("bob@") + list + ".example")));
    }
    // Mail in the shared account whose addresses name no list.
    ASSERT_TRUE(pop.PlaceMessage("bounces",
                                 "From: someone@example.net\r\nTo: nobody@example.org\r\n"
                                 "Subject: lost\r\n\r\nWhere does this go?\r\n"));
    {
        ConfigHandle store = RemoteStore(dir, pop.Port(), smtp.Port(), "pw");
        ASSERT_TRUE(store);
        // The shared account is set under $SYS, not per list.
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "SharedBounceLoginName", "bounces"));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "SharedBouncePassword", "pw"));
        for (const char* list : {"open", "other"}) {
            ASSERT_TRUE(ConfigWriteString(store, list, "Password", "pw"));
            ASSERT_TRUE(ConfigWriteString(store, list, "Abbreviation", list));
            ASSERT_TRUE(ConfigWriteVar(store, list, "VerpReturnPaths", true));
            MemberSet members;
            members.AddMember(std::string("bob@") + list + ".example", kOrdinaryMember);
            ASSERT_TRUE(StoreMemberSet(store, list, "Members", members));
        }
        ASSERT_TRUE(ConfigClose(store));
    }
    test::ChildProcess daemon;
    std::string events = dir / "events";
    std::string out = dir / "daemon.out";
    ASSERT_TRUE(daemon.Start({test::BuiltProgram("vorna"), "T"}, dir.Path(),
                             {{"VORNA_EVENTS", events}}, out));
    // EXPECT rather than ASSERT, so a failure for one list still lets the other be checked.
    for (const char* list : {"open", "other"})
        EXPECT_TRUE(WaitFor(out,
                            std::string("Delivery report for bob@") + list +
                                ".example: failed 5.2.2 temporary, counted",
                            30s))
            << test::ReadFile(out);
    ASSERT_TRUE(WaitFor(out, "names no list; it went to the administrator", 30s))
        << test::ReadFile(out);
    // Waits up to five seconds for the three fetched messages to be deleted from the shared
    // account.
    for (int i = 0; i < 100 && pop.MessageCount("bounces") > 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pop.MessageCount("bounces"), 0u);
    bool toAdmin = false;
    // Looks for a captured copy of the lost mail whose only recipient is the administrator, for up
    // to 100 rounds of 50 ms.
    for (int i = 0; i < 100 && !toAdmin; ++i) {
        for (const test::CapturedMessage& m : smtp.Messages())
            toAdmin = toAdmin || (m.data.find("Where does this go?") != std::string::npos &&
                                  m.recipients == std::vector<std::string>{"lists@example.org"});
        if (!toAdmin) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(toAdmin);
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"},
                               {{"VORNA_EVENTS", events}}),
              std::optional<int>(0));
    EXPECT_EQ(daemon.WaitForExit(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace vorna
