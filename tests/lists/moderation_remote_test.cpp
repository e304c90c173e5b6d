// The moderation queue in remote mode: a moderated list's post fetched from a real POP3
// server (a private Dovecot) is held, the owner's notice goes out through a real SMTP
// server (aiosmtpd capturing), and the owner's APPROVE, fetched from the administrator's
// mailbox, sends the post to the members.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "lists/member_store.h"
#include "config/config_store.h"
#include "support/dovecot_server.h"
#include "support/settings_support.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// The captured messages to exactly these recipients.
std::vector<test::CapturedMessage> To(const test::SmtpCaptureServer& smtp,
                                      const std::vector<std::string>& recipients) {
    // Copies of each captured message whose recipient list equals recipients exactly, in the order
    // of capture.
    std::vector<test::CapturedMessage> found;
    for (const test::CapturedMessage& m : smtp.Messages())
        if (m.recipients == recipients) found.push_back(m);
    return found;
}

bool WaitFor(const test::SmtpCaptureServer& smtp, const std::vector<std::string>& recipients) {
    // Polls up to 400 times at 50 ms, about 20 s, and reports whether such a message arrived.
    for (int i = 0; i < 400 && To(smtp, recipients).empty(); ++i) std::this_thread::sleep_for(50ms);
    return !To(smtp, recipients).empty();
}

TEST(ModerationRemote, AHeldPostIsApprovedByMailFetchedWithPop3) {
    ASSERT_TRUE(test::DovecotServer::Installed()) << "scripts/setup.sh installs Dovecot";
    test::TempDir dir;
    test::DovecotServer pop;
    // Two mailboxes: "club" receives the list's posts, and "lists" belongs to the administrator,
    // matching AdminName and AdminPassword below.
    ASSERT_TRUE(pop.AddUser("club", "list pw"));
    ASSERT_TRUE(pop.AddUser("lists", "admin pw"));
    std::string error;
    ASSERT_TRUE(pop.Start(&error)) << error;
    test::SmtpCaptureServer smtp;
    ASSERT_TRUE(smtp.Start(test::CaptureOptions{}));
    // The post waits in the list's mailbox before the daemon starts, so the daemon's first fetch
    // can find it.
    ASSERT_TRUE(pop.PlaceMessage("club",
                                 "Return-Path: <alice@example.org>\r\n"
                                 "From: Alice <alice@example.org>\r\nTo: club@example.org\r\n"
                                 "Subject: wait for me\r\n\r\nHeld text.\r\n"));
    {
        // The store is written and closed within this block, before the daemon is started in the
        // same directory.
        ConfigHandle store = ConfigCreate(dir / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(test::WriteRemoteModeKeys(store, pop.Port(), smtp.Port()));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "AdminName", "lists"));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "AdminPassword", "admin pw"));
        // AdminCheckInterval is 3600, well beyond this test's waits; after placing the owner's
        // reply the test sends a "post received" event itself.
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "AdminCheckInterval", uint32_t{3600}));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3}));
        ASSERT_TRUE(ConfigWriteString(store, "club", "Password", "list pw"));
        // IsModerated holds alice's post although she is a member.
        ASSERT_TRUE(ConfigWriteVar(store, "club", "IsModerated", true));
        MemberSet owners, members;
        owners.AddMember("owner@example.org", kOrdinaryMember);
        members.AddMember("alice@example.org", kOrdinaryMember);
        members.AddMember("bob@example.org", kOrdinaryMember);
        ASSERT_TRUE(StoreMemberSet(store, "club", "Owners", owners));
        ASSERT_TRUE(StoreMemberSet(store, "club", "Members", members));
        ASSERT_TRUE(ConfigClose(store));
    }
    test::ChildProcess daemon;
    std::string events = dir / "events";
    // The daemon runs in the store's directory with the events path and logs to daemon.out, which
    // the failure messages show.
    ASSERT_TRUE(daemon.Start({test::BuiltProgram("vorna"), "T"}, dir.Path(),
                             {{"VORNA_EVENTS", events}}, dir / "daemon.out"));

    // The owner's notice arrives by SMTP; its APPROVE line gives the token, matched here loosely
    // as lowercase letters, digits and dashes.
    ASSERT_TRUE(WaitFor(smtp, {"owner@example.org"})) << test::ReadFile(dir / "daemon.out");
    std::string notice = To(smtp, {"owner@example.org"})[0].data;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(notice, match, std::regex("\r\nAPPROVE ([0-9a-z-]+)\r\n")))
        << notice;
    // After the post is held, the list's mailbox on the server is empty and nothing has gone to
    // the members yet.
    EXPECT_EQ(pop.MessageCount("club"), 0u) << "a held post is safe on disk, not on the server";
    EXPECT_TRUE(To(smtp, {"alice@example.org", "bob@example.org"}).empty());

    // The owner's APPROVE goes into the administrator's mailbox, then "vornactl post received"
    // signals the daemon and must exit with 0.
    ASSERT_TRUE(pop.PlaceMessage("lists",
                                 "Return-Path: <owner@example.org>\r\n"
                                 "From: owner@example.org\r\nTo: lists@example.org\r\n"
                                 "Subject: Re: held\r\n\r\nAPPROVE " +
                                     match[1].str() + "\r\n"));
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "received"},
                               {{"VORNA_EVENTS", events}}),
              std::optional<int>(0));
    ASSERT_TRUE(WaitFor(smtp, {"alice@example.org", "bob@example.org"}))
        << test::ReadFile(dir / "daemon.out");
    std::string post = To(smtp, {"alice@example.org", "bob@example.org"})[0].data;
    EXPECT_NE(post.find("From: Alice <alice@example.org>\r\n"), std::string::npos) << post;
    EXPECT_NE(post.find("Held text."), std::string::npos) << post;
    // The notice was the first message to the owner; waits up to 20 s for a second one, the reply,
    // and expects the approval text in the message at index 1.
    for (int i = 0; i < 400 && To(smtp, {"owner@example.org"}).size() < 2; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(To(smtp, {"owner@example.org"}).size(), 2u) << "the notice and the reply";
    EXPECT_NE(To(smtp, {"owner@example.org"})[1].data.find("The held post to club is approved"),
              std::string::npos);

    // "post shutdown" ends the daemon, which must exit with 0 within 15 s.
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"},
                               {{"VORNA_EVENTS", events}}),
              std::optional<int>(0));
    EXPECT_EQ(daemon.WaitForExit(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace vorna
