// Mail loops against the built daemon (local mode, the companion stand-in). The test plays
// the mail server and the world outside: what leaves in a forward file and is addressed to
// a list here is stored back into that list's mailbox, with the Return-Path the companion
// writes; bounces and autoresponders answer as real ones do. Each loop must end after at
// most one mail, then silence: nothing more in the forward directory, nothing waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/list_mail_daemon.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ForwardFile;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class Loops : public test::ListMailDaemon {
  protected:
    // The message as the companion stores it: its envelope sender first as Return-Path.
    static std::string AsStored(const std::string& envelope, const std::string& message) {
        return "Return-Path: <" + (envelope == "<>" ? std::string() : envelope) + ">\r\n" + message;
    }
    // Plays the mail server for one forward file: every recipient that is a list here gets
    // the message in its mailbox. How many were stored.
    size_t Relay(const ForwardFile& f, const std::set<std::string>& lists) {
        size_t stored = 0;
        for (const std::string& r : f.recipients) {
            std::string account = r.substr(0, r.find('@'));
            if (r != account + "@example.org" || lists.count(account) == 0) continue;
            server_->StoreMessage(account, AsStored(f.sender, f.message));
            ++stored;
        }
        return stored;
    }
    // Waits until the daemon's output holds the text count times.
    bool WaitForCount(const std::string& text, int count) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (test::CountText(dir_ / "daemon.out", text) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Silence: the message that was waited for was the last; every list's mailbox is empty
    // and no forward file was written after it.
    void ExpectSilence(const std::set<std::string>& lists) {
        // The message is removed from its mailbox just after its line is logged.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (const std::string& list : lists) {
            while (!server_->WaitingMessages(list).empty() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(server_->WaitingMessages(list).empty()) << list;
        }
        std::vector<ForwardFile> more = server_->TakeForwardFiles();
        EXPECT_TRUE(more.empty()) << more.front().message << Output();
    }
    // A notice from the list: the null envelope sender, the list as author, the marks of an
    // automatic answer.
    static void ExpectNotice(const ForwardFile& f, const std::string& list) {
        EXPECT_EQ(f.sender, "<>");
        EXPECT_FALSE(f.hasSender);
        EXPECT_TRUE(Has(f.message, "\r\nFrom: " + list + "@example.org\r\n")) << f.message;
        EXPECT_TRUE(Has(f.message, "\r\nAuto-Submitted: auto-replied\r\n")) << f.message;
        EXPECT_TRUE(Has(f.message, "\r\nX-Loop: " + list + "@example.org\r\n")) << f.message;
    }
};

// One forged post makes one list answer the other; today's answer carries the marks of an
// automatic answer, so the other list neither answers nor distributes it. A foreign list
// that answers without any mark gets one notice a day, no more.
TEST_F(Loops, TwoListsAnsweringEachOtherStopAfterOneNotice) {
    const std::set<std::string> lists = {"alpha", "beta"};
    for (const std::string& list : lists) {
        ASSERT_TRUE(ConfigWriteVar(store_, list, "Nonsub", uint8_t{1}));
        Members(list, "Members", {{"m-" + list + "@example.org", kOrdinaryMember}});
    }
    StartDaemon();

    server_->StoreMessage(
        "alpha", AsStored("beta@example.org", Post("beta@example.org", "alpha@example.org", "Hi")));
    std::vector<ForwardFile> sent = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(sent.size(), 1u) << Output();
    ExpectNotice(sent[0], "alpha");
    EXPECT_EQ(sent[0].recipients, std::vector<std::string>{"beta@example.org"});
    ASSERT_EQ(Relay(sent[0], lists), 1u);
    ASSERT_TRUE(
        WaitForCount("Mail from alpha@example.org not distributed and not answered: it is "
                     "automatic mail (null return path)",
                     1))
        << Output();
    ExpectSilence(lists);

    // A foreign list that answers everything, from its own address and without any mark.
    const std::string foreign = "gamma@lists.example.net";
    server_->StoreMessage("alpha",
                          AsStored(foreign, Post(foreign, "alpha@example.org", "Forged again")));
    sent = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(sent.size(), 1u) << Output();
    ExpectNotice(sent[0], "alpha");
    for (int round = 0; round < 3; ++round) {
        server_->StoreMessage("alpha", AsStored(foreign, Post(foreign, "alpha@example.org",
                                                              "You are not subscribed to gamma (" +
                                                                  std::to_string(round) + ")")));
        ASSERT_TRUE(WaitForCount(
            "No notice sent to " + foreign + ": it had one from this list within the last day",
            round + 1))
            << Output();
    }
    ExpectSilence(lists);
    StopDaemon();
}

// A notice to an address that does not exist bounces. A bounce has nowhere to go with the
// null sender, but a mail server that bounces all the same, or a bounce forged to the
// list, is dropped: no notice to the mailer daemon, nothing for the members.
TEST_F(Loops, ABounceOfANoticeIsDroppedUnanswered) {
    const std::set<std::string> lists = {"tech"};
    ASSERT_TRUE(ConfigWriteVar(store_, "tech", "Nonsub", uint8_t{1}));
    Members("tech", "Members",
            {{"ann@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
    StartDaemon();

    server_->StoreMessage("tech",
                          AsStored("nobody@nowhere.example.net",
                                   Post("nobody@nowhere.example.net", "tech@example.org", "Hi")));
    std::vector<ForwardFile> sent = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(sent.size(), 1u) << Output();
    ExpectNotice(sent[0], "tech");
    EXPECT_EQ(sent[0].recipients, std::vector<std::string>{"nobody@nowhere.example.net"});

    struct Bounce {
        std::string envelope;
        std::string headers;
        std::string logged;
    } bounces[] = {
        // As Postfix writes a DSN.
        {"<>",
         "From: Mail Delivery System <MAILER-DAEMON@mx.example.net>\r\n"
         "To: tech@example.org\r\nSubject: Undelivered Mail Returned to Sender\r\n"
         "Auto-Submitted: auto-replied\r\n"
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\r\n",
         "Mail from MAILER-DAEMON@mx.example.net not distributed and not answered: it is "
         "automatic mail (null return path)"},
        // A careless mail server: its own address as envelope sender, no other mark.
        {"MAILER-DAEMON@mx.example.net",
         "From: MAILER-DAEMON@mx.example.net\r\nTo: tech@example.org\r\n"
         "Subject: failure notice\r\n",
         "(sender MAILER-DAEMON@mx.example.net)"},
        {"postmaster@nowhere.example.net",
         "From: Postmaster <postmaster@nowhere.example.net>\r\nTo: tech@example.org\r\n"
         "Subject: Returned mail\r\n",
         "(sender postmaster@nowhere.example.net)"},
    };
    for (const Bounce& b : bounces) {
        std::string body = "--B\r\n\r\nThe mail could not be delivered.\r\n\r\n" + sent[0].message;
        server_->StoreMessage("tech", AsStored(b.envelope, b.headers + "\r\n" + body));
        ASSERT_TRUE(WaitForCount(b.logged, 1)) << Output();
        ExpectSilence(lists);
    }
    StopDaemon();
}

// A member whose vacation program answers every mail it gets: the list's post reaches each
// member once; the answer to it, coming back to the list, is neither distributed nor
// answered, so the members hear nothing more.
TEST_F(Loops, AnAutoresponderMemberGetsThePostOnceAndItsAnswersGoNowhere) {
    const std::set<std::string> lists = {"tech"};
    Text("tech", "RFC2919ID", "tech.example.org");
    Members("tech", "Members",
            {{"alice@example.org", kOrdinaryMember},
             {"bob@example.org", kOrdinaryMember},
             {"carol@example.org", kOrdinaryMember}});
    StartDaemon();

    struct Responder {
        const char* kind;
        std::string envelope;
        std::string headers;  // written before the reply's own From, To and Subject
        std::string logged;
    } responders[] = {
        {"RFC 3834 responder", "<>", "Auto-Submitted: auto-replied\r\n",
         "it is automatic mail (null return path)"},
        {"responder with Auto-Submitted and its own envelope", "alice@example.org",
         "Auto-Submitted: auto-replied (vacation)\r\n",
         "it is automatic mail (Auto-Submitted: auto-replied (vacation))"},
        {"vacation program without Auto-Submitted", "alice@example.org",
         "Precedence: junk\r\nX-Mailer: vacation\r\n", "it is automatic mail (Precedence: junk)"},
    };
    int drops = 0;
    for (const Responder& r : responders) {
        SCOPED_TRACE(r.kind);
        server_->StoreMessage(
            "tech",
            AsStored("bob@example.org",
                     Post("bob@example.org", "tech@example.org", "Meeting",
                          // a post of its own each round, not the same one again
                          "Message-ID: <meeting-" + std::to_string(drops) + "@example.org>\r\n")));
        std::vector<ForwardFile> sent = server_->WaitForForwardFiles(1, 20s);
        ASSERT_EQ(sent.size(), 1u) << Output();
        EXPECT_EQ(sent[0].recipients,
                  (std::vector<std::string>{"alice@example.org", "bob@example.org",
                                            "carol@example.org"}));
        EXPECT_TRUE(Has(sent[0].message, "\r\nX-Loop: tech@example.org\r\n")) << sent[0].message;

        // Alice's answer goes to the list (its Reply-To).
        std::string answer = r.headers +
                             "From: Alice <alice@example.org>\r\nTo: tech@example.org\r\n"
                             "Subject: Away: [tech] Meeting\r\n\r\nI am away until Monday.\r\n";
        server_->StoreMessage("tech", AsStored(r.envelope, answer));
        ASSERT_TRUE(WaitForCount("not distributed and not answered: " + r.logged, 1)) << Output();
        EXPECT_EQ(test::CountText(dir_ / "daemon.out", "not distributed and not answered"),
                  ++drops);
        ExpectSilence(lists);
    }

    // A responder that sends the post itself back (a forwarding rule pointed at the list):
    // the list's own marks tell it.
    server_->StoreMessage(
        "tech", AsStored("bob@example.org", Post("bob@example.org", "tech@example.org", "Again")));
    std::vector<ForwardFile> sent = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(sent.size(), 1u) << Output();
    server_->StoreMessage("tech", AsStored("alice@example.org", sent[0].message));
    ASSERT_TRUE(WaitForCount("it is automatic mail (its own List-Id <tech.example.org>)", 1))
        << Output();
    ExpectSilence(lists);
    StopDaemon();
}

}  // namespace
}  // namespace vorna
