// A list's mailbox processed in local mode against the companion server stand-in: who
// receives a post, what they receive, what happens to rejected posts under each policy,
// moderation, filter programs, attachments, failed hand-offs, and the log lines.
#include "lists/distribution.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "delivery/delivery_queue.h"
#include "delivery/hand_off.h"
#include "intake/mailbox.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "lists/moderation.h"
#include "lists/poster_notices.h"
#include "platform/files.h"
#include "platform/log.h"
#include "support/companion_server.h"
#include "support/list_fixture.h"
#include "support/settings_support.h"
#include "support/test_support.h"
#include "text/language.h"

namespace vorna {
namespace {

using test::ForwardFile;

class Distribution : public test::ListFixture {
  protected:
    Distribution() : ListFixture("work") {}
    void SetUp() override {
        ListFixture::SetUp();
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        server_ = std::make_unique<test::CompanionServer>(dir_ / "MailRoot");
        test::UseLocalDelivery(dir_.Path() + "/MailRoot/");
        list_.abbreviation = "tech";
        list_.mailbox = OpenMailbox("tech");
        list_.errorsAddress = "tech-errors@example.org";
        list_.leader = dir_ / "leader.txt";
        list_.trailer = dir_ / "trailer.txt";
        test::WriteFile(list_.leader, "[from %S]\r\n");
        test::WriteFile(list_.trailer, "-- \r\n%L list\r\n");
        list_.members->AddMember("alice@example.org", kOrdinaryMember);
        list_.members->AddMember("bob@example.org", kOrdinaryMember);
        list_.members->AddMember("dora@example.org", kMayPost | kDigest);
        list_.members->AddMember("walt@example.org", kMayPost);
        list_.members->AddMember("rita@example.org", kReceivesMail);
        list_.memberCount = 5;
        list_.digestMembers = 1;
        list_.owners->AddMember("olga@example.org", kOrdinaryMember);
    }
    void TearDown() override {
        unsetenv("VORNA_EVENTS");
        ListFixture::TearDown();
    }

    // Stores the message for the list and processes the list's mailbox.
    void Post(const std::string& message) {
        server_->StoreMessage("tech", message, false);
        ProcessListMailbox(list_);
    }
    std::vector<ForwardFile> Sent() { return server_->TakeForwardFiles(); }
    static bool Contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
    // Nothing waits in the mailbox and no working file stays behind (the records of notices
    // sent and of messages taken are no working files).
    void ExpectClean() {
        EXPECT_TRUE(server_->WaitingMessages("tech").empty());
        // The delivery queue included: everything handed over leaves no entry behind.
        std::vector<std::string> left = test::FilesUnder(dir_ / "work");
        std::erase(left, dir_ / ("work/" + NoticeRecordFile("tech")));
        std::erase(left, dir_ / ("work/" + IntakeDirectory("tech") + kTakenRecordName));
        std::erase(left, dir_ / "work/BounceSecret.key");  // the key of the owners' tokens
        EXPECT_EQ(left, std::vector<std::string>{});
    }

    std::unique_ptr<test::CompanionServer> server_;
};

// Put in front of a message posted a second time: another message, no duplicate.
const std::string kSecondCopyId = "Message-ID: <second@example.org>\r\n";

constexpr const char* kMemberPost =
    "Return-Path: <alice@example.org>\r\n"
    "From: Alice <alice@example.org>\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "Hello, list.\r\n";

TEST_F(Distribution, MemberPostReachesEveryReceivingMember) {
    Post(kMemberPost);
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sender, "tech-errors@example.org");
    EXPECT_EQ(sent[0].recipients, (std::vector<std::string>{"alice@example.org", "bob@example.org",
                                                            "rita@example.org"}));
    const std::string& m = sent[0].message;
    EXPECT_TRUE(Contains(m, "Subject: [tech] hello\r\n")) << m;
    EXPECT_TRUE(Contains(m, "From: Alice <alice@example.org>\r\n")) << m;
    EXPECT_TRUE(Contains(m, "Reply-To: tech <tech@example.org>\r\n")) << m;
    EXPECT_TRUE(
        Contains(m, "\r\n\r\n[from alice@example.org]\r\nHello, list.\r\n-- \r\ntech list\r\n"))
        << m;
    EXPECT_FALSE(Contains(m, "Return-Path")) << m;
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "tech      Processing a message\r\n")) << log;
    EXPECT_TRUE(
        Contains(log, "tech      Mail from alice@example.org passed on to 3 recipient(s)\r\n"))
        << log;
    ExpectClean();
}

TEST_F(Distribution, ReadOnlyMemberUnderEachPolicy) {
    const std::string post = "From: rita@example.org\r\nSubject: may I?\r\n\r\nText\r\n";
    list_.nonMemberPolicy = kDropSilently;
    Post(post);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Contains(
        Log(), "Mail from rita@example.org ignored: the sender may not post to this list\r\n"))
        << Log();

    list_.nonMemberPolicy = kDropWithNotice;
    Post(kSecondCopyId + post);  // the same text once more would be a duplicate
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sender, "<>");  // an automatic answer: nothing may answer it in turn
    EXPECT_EQ(sent[0].recipients, std::vector<std::string>{"rita@example.org"});
    EXPECT_TRUE(Contains(sent[0].message, "From: tech@example.org\r\nTo: rita@example.org\r\n"));
    EXPECT_FALSE(Contains(sent[0].message, "may I?")) << "a notice, not the post";
    EXPECT_TRUE(Contains(
        Log(), "Mail from rita@example.org rejected: the sender may not post to this list"))
        << Log();
    // The same poster again within the day (any case): rejected, but no second notice.
    Post("From: RITA@example.org\r\nSubject: may I now?\r\n\r\nText\r\n");
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Contains(Log(),
                         "No notice sent to rita@example.org: it had one from this list within "
                         "the last day\r\n"))
        << Log();

    list_.nonMemberPolicy = kAcceptAnyone;
    Post("Message-ID: <third@example.org>\r\n" + post);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].recipients.size(), 3u);
    EXPECT_TRUE(Contains(sent[0].message, "Subject: [tech] may I?\r\n"));
    ExpectClean();
}

TEST_F(Distribution, PostWithoutFromIsRejectedWhateverItsSender) {
    const std::string post =
        "Return-Path: <alice@example.org>\r\nSubject: no author\r\n\r\nText\r\n";
    list_.nonMemberPolicy = kAcceptAnyone;
    Post(post);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Contains(Log(), "Mail from alice@example.org ignored: it has no From header\r\n"))
        << Log();

    // Nobody to answer: no notice at all, not one to an empty address.
    list_.nonMemberPolicy = kDropWithNotice;
    Post("Subject: nobody\r\n\r\nText\r\n");
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Contains(Log(), "Mail from (no sender) ignored: it has no From header")) << Log();
    ExpectClean();
}

// A From that cannot be read names no author: the post is refused like one without From,
// saved with the rejects, and the log says why, even from a member.
TEST_F(Distribution, PostWithAnUnreadableFromIsRefusedSavedAndLogged) {
    ASSERT_TRUE(MakeDirectory(dir_ / "rejects"));
    list_.saveRejects = true;
    list_.rejectDirectory = dir_ / "rejects";
    list_.nonMemberPolicy = kAcceptAnyone;
    struct Case {
        std::string from;
        std::string reason;
    } cases[] = {
        {"From: Alice <alice@example.org\r\n", "no closing angle bracket"},
        {"From: \"Alice <alice@example.org>\r\n", "unbalanced quote"},
        {"From: alice@example.org, bob@example.org\r\n", "several addresses and no Sender"},
        {"From: Alice\r\n", "no domain"},
    };
    for (const Case& c : cases) {
        const std::string post =
            "Return-Path: <alice@example.org>\r\n" + c.from + "Subject: unreadable\r\n\r\nText\r\n";
        Post(post);
        EXPECT_TRUE(Sent().empty()) << c.from;
        EXPECT_TRUE(Contains(Log(), "tech      The From header cannot be read (" + c.reason +
                                        "); the message is refused\r\n"))
            << Log();
    }
    EXPECT_EQ(test::FilesUnder(dir_ / "rejects").size(), std::size(cases));

    // A member whose From is broken is not told that the address may not post.
    list_.nonMemberPolicy = kDropWithNotice;
    Post(kSecondCopyId +
         "Return-Path: <alice@example.org>\r\nFrom: Alice <alice@example.org\r\n"
         "Subject: unreadable\r\n\r\nText\r\n");
    EXPECT_TRUE(Sent().empty());
    list_.nonMemberPolicy = kAcceptAnyone;

    // Several authors with a Sender: the Sender is the one who posted.
    Post(
        "Return-Path: <walt@example.org>\r\nFrom: Alice <alice@example.org>, bob@example.org\r\n"
        "Sender: Walt <walt@example.org>\r\nSubject: joint\r\n\r\nText\r\n");
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The authors' own From goes on as it came; the list wrote no From of its own.
    EXPECT_TRUE(
        Contains(sent[0].message, "\r\nFrom: Alice <alice@example.org>, bob@example.org\r\n"))
        << sent[0].message;
    EXPECT_EQ(sent[0].message.find("\nFrom: "), sent[0].message.rfind("\nFrom: "))
        << sent[0].message;
    ExpectClean();
}

// Bounces, autoresponders and the list's own mail coming back: never passed on, never
// answered (not even on a list that answers strangers), saved like rejected posts.
TEST_F(Distribution, AutomaticMailIsNeitherDistributedNorAnswered) {
    ASSERT_TRUE(MakeDirectory(dir_ / "rejects"));
    list_.saveRejects = true;
    list_.rejectDirectory = dir_ / "rejects";
    list_.rfc2919Id = "tech.example.org";
    list_.nonMemberPolicy = kDropWithNotice;
    struct Case {
        std::string headers;
        std::string logged;  // sender and reason
    } cases[] = {
        {"Return-Path: <alice@example.org>\r\nFrom: alice@example.org\r\n"
         "Auto-Submitted: auto-replied\r\nSubject: Out of office\r\n",
         "alice@example.org not distributed and not answered: it is automatic mail "
         "(Auto-Submitted: auto-replied)"},
        {"From: stranger@example.net\r\nPrecedence: junk\r\nSubject: Away\r\n",
         "stranger@example.net not distributed and not answered: it is automatic mail "
         "(Precedence: junk)"},
        {"Return-Path: <>\r\nFrom: Mail Delivery System <MAILER-DAEMON@mx.example.net>\r\n"
         "Subject: Undelivered Mail Returned to Sender\r\n",
         "MAILER-DAEMON@mx.example.net not distributed and not answered: it is automatic mail "
         "(null return path)"},
        {"Return-Path: <postmaster@example.net>\r\nFrom: alice@example.org\r\n",
         "postmaster@example.net not distributed and not answered: it is automatic mail "
         "(sender postmaster@example.net)"},
        {"From: alice@example.org\r\nX-Loop: tech@example.org\r\nSubject: [tech] again\r\n",
         "(X-Loop: tech@example.org)"},
        {"From: bob@example.org\r\nList-Id: tech list <tech.example.org>\r\n",
         "(its own List-Id <tech.example.org>)"},
    };
    for (const Case& c : cases) {
        Post(c.headers + "\r\nI am away.\r\n");
        EXPECT_TRUE(Sent().empty()) << c.headers;
        EXPECT_TRUE(Contains(Log(), c.logged)) << Log();
    }
    EXPECT_EQ(test::FilesUnder(dir_ / "rejects").size(), std::size(cases));
    EXPECT_FALSE(test::Exists(dir_ / ("work/" + NoticeRecordFile("tech")))) << "nobody answered";

    // A member's own post goes out as before, with the list's mark on it.
    Post(kMemberPost);
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(Contains(sent[0].message, "\r\nX-Loop: tech@example.org\r\n")) << sent[0].message;
    ExpectClean();
}

TEST_F(Distribution, RejectedPostIsSavedWhenAsked) {
    ASSERT_TRUE(MakeDirectory(dir_ / "rejects"));
    list_.saveRejects = true;
    list_.rejectDirectory = dir_ / "rejects";
    const std::string post = "From: stranger@example.net\r\n\r\nBuy now\r\n";
    Post(post);
    EXPECT_TRUE(Sent().empty());
    DirSearch search;
    ASSERT_TRUE(search.First(dir_ / "rejects/*.MSG", false, false));
    EXPECT_EQ(test::ReadFile(dir_ / ("rejects/" + search.Entry().name)), post);
    EXPECT_FALSE(search.Next());
    ExpectClean();
}

TEST_F(Distribution, ModeratedListHoldsMemberPostsUntilAnOwnerApproves) {
    list_.moderated = true;
    list_.owners->AddMember("oscar@example.org", kMayPost);
    Post(kMemberPost);
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sender, "<>");
    EXPECT_EQ(sent[0].recipients,
              (std::vector<std::string>{"olga@example.org", "oscar@example.org"}));
    EXPECT_TRUE(Contains(sent[0].message, "\r\nAPPROVE ")) << sent[0].message;
    std::vector<HeldPost> held = HeldPosts(ListHeldDirectory(list_));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].poster, "alice@example.org");
    EXPECT_EQ(held[0].reason, kHeldForModeration);
    EXPECT_TRUE(Contains(Log(), "Post from alice@example.org held for the owners as " + held[0].id))
        << Log();

    // Approved: out to the members from its author, with the list's headers and trailer.
    HeldDecision approve;
    approve.action = HeldAction::kApprove;
    ASSERT_TRUE(WriteHeldDecision(ListHeldDirectory(list_), held[0].id, approve));
    ReviewHeldPosts(list_);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sender, "tech-errors@example.org");
    EXPECT_EQ(sent[0].recipients.size(), 3u);
    EXPECT_TRUE(Contains(sent[0].message, "From: Alice <alice@example.org>\r\n"))
        << sent[0].message;
    EXPECT_TRUE(Contains(sent[0].message, "tech list"));
    EXPECT_FALSE(Contains(sent[0].message, "X-For-Moderation"));
    EXPECT_TRUE(HeldPosts(ListHeldDirectory(list_)).empty());
    EXPECT_TRUE(test::FilesUnder(dir_ / ("work/" + ListHeldDirectory(list_))).empty());

    // An owner's post goes to the members directly.
    Post("From: olga@example.org\r\nSubject: news\r\n\r\nText\r\n");
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].recipients.size(), 3u);
    EXPECT_EQ(sent[0].sender, "tech-errors@example.org");
    EXPECT_TRUE(Contains(Log(), "Mail from olga@example.org passed on to 3 recipient(s)")) << Log();
    ExpectClean();
}

// A post that cannot be kept for the owners stays in the mailbox; nobody is told of it
// until it is safe on disk.
TEST_F(Distribution, AStrangersPostThatCannotBeHeldWaitsInTheMailbox) {
    list_.nonMemberPolicy = kHoldForOwners;
    test::WriteFile(dir_ / "work/Held.tech", "in the way");
    Post("From: stranger@example.net\r\nSubject: hi\r\n\r\nBuy now\r\n");
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(server_->WaitingMessages("tech").size(), 1u);
    EXPECT_TRUE(Contains(Log(), "A post from stranger@example.net cannot be held")) << Log();

    ASSERT_TRUE(std::filesystem::remove(dir_ / "work/Held.tech"));
    ProcessListMailbox(list_);
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].recipients, std::vector<std::string>{"olga@example.org"});
    EXPECT_TRUE(server_->WaitingMessages("tech").empty());
    ASSERT_EQ(HeldPosts(ListHeldDirectory(list_)).size(), 1u);
    EXPECT_EQ(HeldPosts(ListHeldDirectory(list_))[0].reason, kHeldNotMember);
}

TEST_F(Distribution, FilterProgramDecides) {
    ASSERT_TRUE(MakeDirectory(dir_ / "rejects"));
    list_.saveRejects = true;
    list_.rejectDirectory = dir_ / "rejects";
    list_.filterProgram = "! grep -q -i viagra";
    const std::string spam = "From: alice@example.org\r\nSubject: VIAGRA\r\n\r\nText\r\n";
    Post(spam);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Contains(Log(), "tech      The filter program rejected a message\r\n")) << Log();
    DirSearch search;
    ASSERT_TRUE(search.First(dir_ / "rejects/*.MSG", false, false));
    EXPECT_EQ(test::ReadFile(dir_ / ("rejects/" + search.Entry().name)), spam);

    Post(kMemberPost);
    EXPECT_EQ(Sent().size(), 1u);

    list_.filterProgram = "exit 1 #";
    list_.saveRejects = false;
    Post(kMemberPost);
    EXPECT_TRUE(Sent().empty());
    ExpectClean();
}

// A filter killed by a signal (or stopped at its time limit) said nothing of the post: it
// stays in the mailbox, is neither rejected nor saved, and goes out once the filter works.
TEST_F(Distribution, AFilterKilledBySignalLeavesThePostWaiting) {
    ASSERT_TRUE(MakeDirectory(dir_ / "rejects"));
    list_.saveRejects = true;
    list_.rejectDirectory = dir_ / "rejects";
    list_.filterProgram = "kill -KILL $$ #";
    Post(kMemberPost);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(server_->WaitingMessages("tech").size(), 1u);
    EXPECT_TRUE(Contains(Log(),
                         "The filter program decided nothing (killed by signal 9); the "
                         "message waits for the next check"))
        << Log();
    DirSearch search;
    EXPECT_FALSE(search.First(dir_ / "rejects/*.MSG", false, false));

    list_.filterProgram = "exit 0 #";
    ProcessListMailbox(list_);
    EXPECT_EQ(Sent().size(), 1u);
    ExpectClean();
}

// A mailbox directory that cannot be read is said to be so (once), not taken for an empty
// one; when it can be read again, that is said too and its mail goes out.
TEST_F(Distribution, AMailboxThatCannotBeReadIsReportedOnce) {
    Post(kMemberPost);  // the mailbox directory is there
    EXPECT_EQ(Sent().size(), 1u);
    std::string mailbox = dir_ / "MailRoot/tech";
    std::filesystem::rename(mailbox, dir_ / "kept");
    test::WriteFile(mailbox, "not a directory");
    ProcessListMailbox(list_);
    ProcessListMailbox(list_);
    std::string log = Log();
    size_t first = log.find("cannot be read: Not a directory; its mail waits");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("cannot be read", first + 1), std::string::npos) << log;
    std::filesystem::remove(mailbox);
    std::filesystem::rename(dir_ / "kept", mailbox);
    Post(kSecondCopyId + std::string(kMemberPost));
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_TRUE(Contains(Log(), "/MailRoot/tech/ can be read again")) << Log();
    ExpectClean();
}

TEST_F(Distribution, MultipartWithAndWithoutKillAttachments) {
    const std::string post =
        "From: alice@example.org\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"sep\"\r\n"
        "Subject: files\r\n"
        "\r\n"
        "preamble\r\n"
        "--sep\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "See attached.\r\n"
        "--sep\r\n"
        "Content-Type: application/pdf\r\n"
        "\r\n"
        "JVBERi0=\r\n"
        "--sep--\r\n";
    Post(post);
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& kept = sent[0].message;
    EXPECT_TRUE(Contains(kept, "Content-Type: multipart/mixed; boundary=\"sep\"\r\n")) << kept;
    EXPECT_TRUE(Contains(kept,
                         "\r\n\r\npreamble\r\n--sep\r\nContent-Type: text/plain\r\n\r\n"
                         "[from alice@example.org]\r\nSee attached.\r\n-- \r\ntech list\r\n"
                         "--sep\r\nContent-Type: application/pdf\r\n\r\nJVBERi0=\r\n--sep--\r\n"))
        << kept;
    EXPECT_FALSE(Contains(kept, "Attachments have been removed"));

    list_.killAttachments = true;
    Post(kSecondCopyId + post);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& killed = sent[0].message;
    EXPECT_FALSE(Contains(killed, "multipart")) << killed;
    EXPECT_FALSE(Contains(killed, "JVBERi0=")) << killed;
    EXPECT_FALSE(Contains(killed, "preamble")) << killed;
    EXPECT_TRUE(Contains(killed,
                         "Content-Type: text/plain\r\n\r\n[from alice@example.org]\r\n"
                         "See attached.\r\n-- \r\ntech list\r\n"
                         "[Attachments have been removed from this message.]\r\n"))
        << killed;
    EXPECT_TRUE(killed.size() >= 2 && killed.compare(killed.size() - 2, 2, "\r\n") == 0);
    ExpectClean();
}

TEST_F(Distribution, DigestOnlyListSendsNothingDirectly) {
    list_.memberCount = 2;
    list_.digestMembers = 2;
    Post(kMemberPost);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Contains(Log(), "Mail from alice@example.org passed on to 0 recipient(s)\r\n"))
        << Log();
    ExpectClean();
}

TEST_F(Distribution, AFailedHandOffLeavesTheMembersWaitingAndTheMailLineIsAlwaysLogged) {
    test::UseListSettings("example.org", 0);
    std::string forward = server_->ForwardDirectory();
    ASSERT_EQ(rename(forward.c_str(), (forward + ".away").c_str()), 0);
    test::WriteFile(forward, "not a directory");
    Post(kMemberPost);
    test::CompanionServer::SettleDelivery();
    std::string log = Log();
    // Passed on to the delivery queue, which keeps every member waiting.
    EXPECT_TRUE(Contains(log, "Mail from alice@example.org passed on to 3 recipient(s)\r\n"))
        << log;
    EXPECT_TRUE(Contains(log, "3 recipient(s) of queued message")) << log;
    // The post left the mailbox only because the queue holds it, with every member waiting.
    EXPECT_TRUE(server_->WaitingMessages("tech").empty());
    std::vector<QueueEntrySummary> queue = ReadDeliveryQueue(QueueDirectory());
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].waiting, 3u);
    // At detail 0 a rejection is not logged.
    Post("From: stranger@example.net\r\n\r\nText\r\n");
    EXPECT_FALSE(Contains(Log(), "stranger")) << Log();
}

TEST_F(Distribution, EveryWaitingMessageIsTakenInOnePass) {
    server_->StoreMessage("tech", kMemberPost, false);
    server_->StoreMessage("tech", "From: bob@example.org\r\nSubject: two\r\n\r\nx\r\n", false);
    server_->StoreMessage("tech", "From: stranger@example.net\r\n\r\nx\r\n", false);
    ProcessListMailbox(list_);
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Two posts, sent side by side by the workers: in the order they were handed over.
    if (Contains(sent[0].message, "Subject: [tech] two")) std::swap(sent[0], sent[1]);
    EXPECT_TRUE(Contains(sent[0].message, "Subject: [tech] hello"));
    EXPECT_TRUE(Contains(sent[1].message, "Subject: [tech] two"));
    ExpectClean();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// A first part that is itself multipart (text and HTML): the removal notice, the leader and
// the trailer go into a text part of their own, where a reader sees them, not after the
// nested part's closing line.
TEST_F(Distribution, KilledAttachmentsOfANestedMultipartLeaveAVisibleNotice) {
    list_.killAttachments = true;
    Post(
        "From: alice@example.org\r\nSubject: nested\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
        "--OUT\r\nContent-Type: multipart/alternative; boundary=\"IN\"\r\n\r\n"
        "--IN\r\nContent-Type: text/plain\r\n\r\nplain words\r\n"
        "--IN\r\nContent-Type: text/html\r\n\r\n<p>html words</p>\r\n--IN--\r\n"
        "--OUT\r\nContent-Type: application/pdf\r\n\r\nPDF-BYTES\r\n--OUT--\r\n");
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& m = sent[0].message;
    EXPECT_EQ(m.find("PDF-BYTES"), std::string::npos) << m;
    EXPECT_NE(m.find("Content-Type: multipart/mixed; boundary=\"OUT\"\r\n"), std::string::npos)
        << m;
    size_t alternatives = m.find("--IN--\r\n");
    size_t notice = m.find("[Attachments have been removed from this message.]");
    size_t ownPart = m.find("--OUT\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n");
    ASSERT_NE(alternatives, std::string::npos) << m;
    ASSERT_NE(ownPart, std::string::npos) << m;
    ASSERT_NE(notice, std::string::npos) << m;
    EXPECT_LT(alternatives, ownPart);
    EXPECT_LT(ownPart, notice);
    EXPECT_NE(m.find("tech list\r\n"), std::string::npos) << "the trailer is in the text part";
    EXPECT_EQ(m.find("[Attachments", notice + 1), std::string::npos) << m;
    EXPECT_NE(m.find("--OUT--\r\n", notice), std::string::npos) << m;
    ExpectClean();
}

// The same with LF line ends, which the copy keeps: the nested part is still found.
TEST_F(Distribution, ANestedMultipartWithLfLineEndsIsFoundToo) {
    list_.killAttachments = true;
    Post(
        "From: alice@example.org\nSubject: nested\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=OUT\n\n"
        "--OUT\nContent-Description: words\nContent-Type: multipart/alternative; boundary=IN\n\n"
        "--IN\nContent-Type: text/plain\n\nplain words\n--IN--\n"
        "--OUT\nContent-Type: application/pdf\n\nPDF-BYTES\n--OUT--\n");
    std::vector<ForwardFile> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& m = sent[0].message;
    EXPECT_EQ(m.find("PDF-BYTES"), std::string::npos) << m;
    // The alternatives stay whole, and the notice comes in a text part of its own.
    size_t alternatives = m.find("plain words\n--IN--\n--OUT\r\nContent-Type: text/plain;");
    size_t notice = m.find("[Attachments have been removed from this message.]");
    ASSERT_NE(alternatives, std::string::npos) << m;
    ASSERT_NE(notice, std::string::npos) << m;
    EXPECT_LT(alternatives, notice);
    ExpectClean();
}

}  // namespace
}  // namespace vorna
