// Remote mode end to end: the built daemon fetches a list's mail from a real POP3 server
// (a private Dovecot), deletes it there once processed, and sends the list mail through a
// real SMTP server (aiosmtpd capturing) to the right recipients.
#include <gtest/gtest.h>

#include <thread>

#include "config/config_store.h"
#include "lists/member_store.h"
#include "support/dovecot_server.h"
#include "support/settings_support.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// One post to "open" and one SUBSCRIBE command to the admin account go through the daemon; the
// test checks the SMTP recipients, the command's reply, the new member in the store and that both
// POP3 mailboxes end empty.
TEST(RemoteMode, APostAndACommandAreFetchedWithPop3DeletedThereAndAnsweredWithSmtp) {
    ASSERT_TRUE(test::DovecotServer::Installed()) << "scripts/setup.sh installs Dovecot";
    test::TempDir dir;
    test::DovecotServer pop;
    ASSERT_TRUE(pop.AddUser("open", "list pw"));
    ASSERT_TRUE(pop.AddUser("lists", "admin pw"));
    std::string error;
    ASSERT_TRUE(pop.Start(&error)) << error;
    test::SmtpCaptureServer smtp;
    ASSERT_TRUE(smtp.Start(test::CaptureOptions{}));
    // The body line that starts with a dot is doubled on the wire by POP3 and SMTP; the check near
    // the end shows it arrives with a single dot.
    ASSERT_TRUE(pop.PlaceMessage("open",
                                 "From: alice@example.org\r\nTo: open@example.org\r\n"
                                 "Subject: over the wire\r\n\r\n.a line with a dot\r\nbye\r\n"));
    // The Return-Path names carol, and the reply is expected to go to her.
    ASSERT_TRUE(pop.PlaceMessage("lists",
                                 "Return-Path: <carol@example.org>\r\nFrom: carol@example.org\r\n"
                                 "To: lists@example.org\r\nSubject: join\r\n\r\n"
                                 "SUBSCRIBE open\r\n"));
    {
        // The store is written into the directory the daemon is started in, and it must be closed
        // before the daemon starts.
        ConfigHandle store = ConfigCreate(dir / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(test::WriteRemoteModeKeys(store, pop.Port(), smtp.Port()));
        // Dovecot folds user names to lower case by default: a lower-case account.
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "AdminName", "lists"));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "AdminPassword", "admin pw"));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3}));
        ASSERT_TRUE(ConfigWriteString(store, "open", "Password", "list pw"));
        ASSERT_TRUE(ConfigWriteString(store, "open", "Abbreviation", "open"));
        MemberSet members;
        members.AddMember("alice@example.org", kOrdinaryMember);
        members.AddMember("bob@example.org", kOrdinaryMember);
        // A digest member gets no copy of the post itself: the recipients checked below are alice
        // and bob only, and alice as the sender gets her own post too.
        members.AddMember("dora@example.org", kDigest);
        ASSERT_TRUE(StoreMemberSet(store, "open", "Members", members));
        ASSERT_TRUE(ConfigClose(store));
    }
    test::ChildProcess daemon;
    std::string events = dir / "events";
    ASSERT_TRUE(daemon.Start({test::BuiltProgram("vorna"), "T"}, dir.Path(),
                             {{"VORNA_EVENTS", events}}, dir / "daemon.out"));
    // Waits up to 15 s for two captured messages, the list post and the reply, then up to 5 s more
    // for the server to show both mailboxes emptied.
    for (int i = 0; i < 300 && smtp.Messages().size() < 2; ++i) std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 100 && pop.MessageCount("open") + pop.MessageCount("lists") > 0; ++i)
        std::this_thread::sleep_for(50ms);
    std::string out = test::ReadFile(dir / "daemon.out");

    std::vector<test::CapturedMessage> all = smtp.Messages();
    std::vector<test::CapturedMessage> sent, replies;
    for (const test::CapturedMessage& m : all)
        (m.data.find("Subject: [open]") != std::string::npos ? sent : replies).push_back(m);
    ASSERT_EQ(sent.size(), 1u) << out;
    EXPECT_EQ(sent[0].recipients,
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
    // The command's reply goes to its sender, and the store shows the new member.
    ASSERT_GE(replies.size(), 1u) << out;
    EXPECT_EQ(replies[0].recipients, std::vector<std::string>{"carol@example.org"});
    EXPECT_NE(replies[0].data.find("==> SUBSCRIBE open"), std::string::npos) << replies[0].data;
    EXPECT_EQ(pop.MessageCount("lists"), 0u);
    // The raw store text is searched, so the new member is found in whatever form the store writes
    // it.
    EXPECT_NE(test::ReadFile(dir / "VORNA.TNI").find("carol@example.org"), std::string::npos);
    EXPECT_NE(sent[0].data.find("Subject: [open] over the wire"), std::string::npos)
        << sent[0].data;
    EXPECT_NE(sent[0].data.find("\r\n.a line with a dot\r\nbye\r\n"), std::string::npos)
        << sent[0].data;
    EXPECT_EQ(pop.MessageCount("open"), 0u) << "processed mail stays on the server";
    // The daemon's output must not contain the list password anywhere.
    EXPECT_EQ(out.find("list pw"), std::string::npos) << "a password reached the log";

    // Shutdown is posted through the same VORNA_EVENTS path the daemon was started with.
    auto stop = test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"},
                                 {{"VORNA_EVENTS", events}});
    EXPECT_EQ(stop, std::optional<int>(0));
    EXPECT_EQ(daemon.WaitForExit(15s), std::optional<int>(0));
}

// RECEIVED wakes the mailbox checks in remote mode too: with intervals of an hour, a post
// placed on the server after the start goes out as soon as RECEIVED is posted.
TEST(RemoteMode, ReceivedFetchesAtOnceInsteadOfAtTheNextInterval) {
    ASSERT_TRUE(test::DovecotServer::Installed()) << "scripts/setup.sh installs Dovecot";
    test::TempDir dir;
    test::DovecotServer pop;
    ASSERT_TRUE(pop.AddUser("open", "list pw"));
    ASSERT_TRUE(pop.AddUser("lists", "admin pw"));
    std::string error;
    ASSERT_TRUE(pop.Start(&error)) << error;
    test::SmtpCaptureServer smtp;
    ASSERT_TRUE(smtp.Start(test::CaptureOptions{}));
    {
        ConfigHandle store = ConfigCreate(dir / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(test::WriteRemoteModeKeys(store, pop.Port(), smtp.Port()));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "AdminName", "lists"));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "AdminPassword", "admin pw"));
        // Both intervals are an hour, so within this test only RECEIVED can start another check.
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "AdminCheckInterval", uint32_t{3600}));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3}));
        ASSERT_TRUE(ConfigWriteString(store, "open", "Password", "list pw"));
        ASSERT_TRUE(ConfigWriteVar(store, "open", "interval", uint32_t{3600}));
        MemberSet members;
        members.AddMember("alice@example.org", kOrdinaryMember);
        ASSERT_TRUE(StoreMemberSet(store, "open", "Members", members));
        ASSERT_TRUE(ConfigClose(store));
    }
    test::ChildProcess daemon;
    std::string events = dir / "events";
    ASSERT_TRUE(daemon.Start({test::BuiltProgram("vorna"), "T"}, dir.Path(),
                             {{"VORNA_EVENTS", events}}, dir / "daemon.out"));
    // The first checks at the start find nothing; the next would be an hour away.
    ASSERT_TRUE(test::WaitForText(dir / "daemon.out", "Vorna has started"));
    // The pause lets the start-up checks run before the post exists, so the post can be fetched
    // only after RECEIVED.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(pop.PlaceMessage("open",
                                 "From: alice@example.org\r\nTo: open@example.org\r\n"
                                 "Subject: late\r\n\r\nHi.\r\n"));
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "received"},
                               {{"VORNA_EVENTS", events}}),
              std::optional<int>(0));
    // Up to 15 s, far below the hour-long interval, is allowed for the post to go out.
    for (int i = 0; i < 300 && smtp.Messages().empty(); ++i) std::this_thread::sleep_for(50ms);
    // Exactly one message is expected: alice is the only member, so a single transaction carries
    // the post.
    EXPECT_EQ(smtp.Messages().size(), 1u) << test::ReadFile(dir / "daemon.out");
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"},
                               {{"VORNA_EVENTS", events}}),
              std::optional<int>(0));
    EXPECT_EQ(daemon.WaitForExit(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace vorna
