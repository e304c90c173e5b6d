// The moderation queue with the built daemon and vornactl in local mode: posts held for the
// owners, decided by mail with the keyed token or from the shell, rejected with a reason,
// expired after HeldPostDays, and a non-member let through for good with ACCEPT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "lists/held_posts.h"
#include "support/command_mail.h"

namespace vorna::test {
namespace {

using namespace std::chrono_literals;

class Moderation : public CommandMailDaemon {
  protected:
    void SetUp() override {
        CommandMailDaemon::SetUp();
        Members("club", "Owners", {{"owner@example.org", kOrdinaryMember}});
        Members("club", "Members",
                {{"alice@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
    }
    void TearDown() override {
        if (daemon_.Running()) StopDaemon();
        CommandMailDaemon::TearDown();
    }

    // Posts to the list and waits for that many forward files (the owners' notice, say).
    std::vector<ForwardFile> PostTo(const std::string& list, const std::string& from,
                                    const std::string& subject, size_t expected) {
        server_->StoreMessage(
            list,
            Post(from, list + "@example.org", subject, "", "Please read this.\r\nSecond line.\r\n"),
            false);
        server_->PostReceived();
        std::vector<ForwardFile> files = server_->WaitForForwardFiles(expected, 20s);
        for (int i = 0; i < 200 && !server_->WaitingMessages(list).empty(); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(server_->WaitingMessages(list).empty()) << Output();
        EXPECT_EQ(files.size(), expected) << Output();
        return files;
    }

    // The token of the notice about a held post, from the "APPROVE token" line.
    static std::string TokenIn(const std::string& notice) {
        std::smatch match;
        if (!std::regex_search(notice, match,
                               std::regex("\r\nAPPROVE ([0-9a-f]{20}-[a-z2-7]{16})\r\n")))
            return {};
        return match[1];
    }

    // vornactl in the store's directory; its output in text.
    int Vornactl(const std::vector<std::string>& args, std::string* text = nullptr) {
        std::vector<std::string> argv{BuiltProgram("vornactl")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        std::optional<int> code =
            RunProgram(argv, {{"VORNA_EVENTS", events_}}, 20s, &output, dir_.Path());
        if (text != nullptr) *text = output;
        return code.value_or(-1);
    }

    // The held posts as vornactl lists them: their IDs by poster.
    std::map<std::string, std::string> HeldIds(const std::string& list) {
        std::string text;
        EXPECT_EQ(Vornactl({"held", list}, &text), 0) << text;
        std::map<std::string, std::string> ids;
        std::regex line("(^|\n)([0-9a-f]{20})  [0-9]+[smhd]  ([^ ]+)  ");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
             it != std::sregex_iterator(); ++it)
            ids[(*it)[3]] = (*it)[2];
        return ids;
    }

    std::vector<Member> Stored(const std::string& list, const std::string& key) {
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        EXPECT_TRUE(store);
        MemberSet set;
        LoadMemberSet(store, list, key, set);
        EXPECT_TRUE(ConfigClose(store));
        return set.Entries();
    }

    static const ForwardFile* To(const std::vector<ForwardFile>& files,
                                 const std::vector<std::string>& recipients) {
        for (const ForwardFile& f : files)
            if (f.recipients == recipients) return &f;
        return nullptr;
    }
};

TEST_F(Moderation, AHeldPostApprovedByAnOwnersMailGoesOutWithThePosterAsAuthor) {
    // With IsModerated even a member's post is held, so the only file PostTo waits for is the
    // notice to the single owner, not a distribution.
    Flag("club", "IsModerated", true);
    StartDaemon();

    std::vector<ForwardFile> held = PostTo("club", "Alice <alice@example.org>", "for approval", 1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].recipients, std::vector<std::string>{"owner@example.org"});
    const std::string& notice = held[0].message;
    EXPECT_TRUE(Has(notice, "From: " + std::string(kAdmin))) << notice;
    EXPECT_TRUE(Has(notice, "posts to this list are moderated")) << notice;
    EXPECT_TRUE(Has(notice, "From: alice@example.org\r\nSubject: for approval\r\n")) << notice;
    EXPECT_TRUE(Has(notice, "Please read this.")) << "an excerpt of the post";
    EXPECT_TRUE(Has(notice, "send exactly one of these lines to " + std::string(kAdmin)));
    std::string token = TokenIn(notice);
    ASSERT_FALSE(token.empty()) << notice;
    EXPECT_TRUE(Has(notice, "\r\nREJECT " + token + "\r\n"));
    EXPECT_TRUE(Has(notice, "\r\nDISCARD " + token + "\r\n"));
    // Alice is a member, so the notice offers no ACCEPT choice.
    EXPECT_FALSE(Has(notice, "ACCEPT")) << "a member needs no accept list";

    // A stranger holding the token, a forged token: nothing happens, and the reply says why.
    std::string forged = token.substr(0, 21) + (token[21] == 'a' ? "b" : "a") + token.substr(22);
    // Two replies are expected, one per command mail, and both are refusals; afterwards the post
    // must still be in the queue.
    std::vector<ForwardFile> replies =
        Send({Message("mallory@example.net", "x", "APPROVE " + token + "\r\n"),
              Message("owner@example.org", "x", "APPROVE " + forged + "\r\n")},
             2);
    EXPECT_TRUE(Has(ReplyTo(replies, "mallory@example.net"),
                    "Only an owner of the list club may decide on its held posts"));
    EXPECT_TRUE(Has(ReplyTo(replies, "owner@example.org"), "There is no such held post"));
    ASSERT_EQ(HeldIds("club").size(), 1u);

    // The owner's APPROVE: the reply, and the post to the members from its author.
    replies = Send({Message("owner@example.org", "Re: held", "approve " + token + "\r\n")}, 2);
    EXPECT_TRUE(Has(ReplyTo(replies, "owner@example.org"), "The held post to club is approved"));
    // Alice is a member too, so she receives her own approved post; the recipients must be both
    // members in this order.
    const ForwardFile* post = To(replies, {"alice@example.org", "bob@example.org"});
    ASSERT_NE(post, nullptr) << Output();
    EXPECT_TRUE(Has(post->message, "From: Alice <alice@example.org>\r\n")) << post->message;
    EXPECT_TRUE(Has(post->message, "Subject: for approval\r\n"));
    EXPECT_TRUE(Has(post->message, "List-Id: ") || Has(post->message, "X-Loop: club@"));
    EXPECT_FALSE(Has(post->message, "X-For-Moderation"));
    EXPECT_TRUE(HeldIds("club").empty());

    // The same token again names nothing.
    replies = Send({Message("owner@example.org", "x", "APPROVE " + token + "\r\n")}, 1);
    EXPECT_TRUE(Has(ReplyTo(replies, "owner@example.org"), "There is no such held post"));
    EXPECT_TRUE(Has(Output(), "approved by owner@example.org and distributed"));
}

TEST_F(Moderation, VornactlApprovesRejectsWithAReasonAndDiscardsANonMembersPosts) {
    // Nonsub is set to 3 in the store before the start; with it the test expects each non-member's
    // post to be held with a notice that offers ACCEPT.
    ASSERT_TRUE(ConfigWriteVar(store_, "club", "Nonsub", uint8_t{3}));
    StartDaemon();
    // PostTo waits for each notice, so all three held posts exist before the listing is read.
    for (const char* stranger : {"s1@example.net", "s2@example.net", "s3@example.net"}) {
        std::vector<ForwardFile> notice =
            PostTo("club", stranger, std::string("from ") + stranger, 1);
        ASSERT_EQ(notice.size(), 1u);
        EXPECT_TRUE(Has(notice[0].message, "the sender is not a member of the list"));
        EXPECT_TRUE(Has(notice[0].message, " ACCEPT\r\n")) << "a non-member may be accepted";
    }
    std::string listing;
    ASSERT_EQ(Vornactl({"held", "club"}, &listing), 0);
    std::map<std::string, std::string> held = HeldIds("club");
    ASSERT_EQ(held.size(), 3u) << listing;
    // The listing line for s1: its ID, an age in seconds, the poster, the reason "not a member"
    // and the subject, ended by a newline.
    EXPECT_TRUE(std::regex_search(
        listing, std::regex(held["s1@example.net"] + "  [0-9]+s  s1@example.net  not a member  "
                                                     "from s1@example.net\n")))
        << listing;
    std::vector<std::string> ids{held["s1@example.net"], held["s2@example.net"],
                                 held["s3@example.net"]};

    // Approved with --accept: the post goes out, and the poster joins the accept list.
    std::string out;
    // --accept distributes the post and also puts the poster on the accept list; the daemon logs
    // the addition, and that log line is awaited before the store is read.
    EXPECT_EQ(Vornactl({"approve", "club", ids[0], "--accept"}, &out), 0) << out;
    std::vector<ForwardFile> files = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(files.size(), 1u) << Output();
    EXPECT_EQ(files[0].recipients,
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
    EXPECT_TRUE(Has(files[0].message, "From: s1@example.net\r\n")) << files[0].message;
    ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "s1@example.net added to the accept list"));
    EXPECT_EQ(Addresses(Stored("club", "Accept")), std::vector<std::string>{"s1@example.net"});

    // Rejected with a reason: the poster is told it.
    EXPECT_EQ(Vornactl({"reject", "club", ids[1], "--reason", "Off topic here"}, &out), 0) << out;
    files = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(files.size(), 1u) << Output();
    EXPECT_EQ(files[0].recipients, std::vector<std::string>{"s2@example.net"});
    // The rejection notice goes out with the null envelope sender "<>".
    EXPECT_EQ(files[0].sender, "<>");
    EXPECT_TRUE(Has(files[0].message, "has been rejected")) << files[0].message;
    EXPECT_TRUE(Has(files[0].message, "Off topic here")) << files[0].message;

    // Discarded: deleted and logged, nobody told. A decided post takes no second decision.
    EXPECT_EQ(Vornactl({"discard", "club", ids[2]}, &out), 0) << out;
    ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Held post " + ids[2] +
                                                     " from s3@example.net "
                                                     "discarded by vornactl"));
    EXPECT_TRUE(HeldIds("club").empty());
    // A decided ID and an ID shaped like a path both make vornactl exit with 1.
    EXPECT_EQ(Vornactl({"approve", "club", ids[2]}, &out), 1);
    EXPECT_EQ(Vornactl({"approve", "club", "../../VORNA"}, &out), 1);

    // The accepted poster's next post passes without waiting; another stranger's is held.
    files = PostTo("club", "s1@example.net", "again", 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].recipients,
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
    files = PostTo("club", "s4@example.net", "new here", 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].recipients, std::vector<std::string>{"owner@example.org"});
    // Nothing arrived beyond the files PostTo already waited for.
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    EXPECT_EQ(HeldIds("club").size(), 1u);
}

TEST_F(Moderation, AnOwnersRejectByMailTellsThePosterAndAcceptByMailLetsTheNextPostPass) {
    ASSERT_TRUE(ConfigWriteVar(store_, "club", "Nonsub", uint8_t{3}));
    StartDaemon();
    std::string first = TokenIn(PostTo("club", "s1@example.net", "one", 1).at(0).message);
    std::string second = TokenIn(PostTo("club", "s2@example.net", "two", 1).at(0).message);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());

    // One mail with two command lines: REJECT with a trailing reason, and APPROVE with ACCEPT.
    // Three files result: the owner's reply covering both, the rejection to s1 and s2's post to
    // the members.
    std::vector<ForwardFile> files =
        Send({Message("owner@example.org", "x",
                      "REJECT " + first + " Please subscribe first\r\nAPPROVE " + second +
                          " ACCEPT\r\n")},
             3);
    std::string reply = ReplyTo(files, "owner@example.org");
    EXPECT_TRUE(Has(reply, "The held post to club is rejected")) << reply;
    EXPECT_TRUE(Has(reply, "The held post to club is approved")) << reply;
    const ForwardFile* notice = To(files, {"s1@example.net"});
    ASSERT_NE(notice, nullptr) << Output();
    EXPECT_TRUE(Has(notice->message, "Please subscribe first"));
    ASSERT_NE(To(files, {"alice@example.org", "bob@example.org"}), nullptr);

    // s2 was accepted by mail, so its next post goes straight to the members.
    files = PostTo("club", "s2@example.net", "again", 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].recipients,
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
}

TEST_F(Moderation, APostWithoutADecisionIsDeletedAfterHeldPostDaysAndThePosterTold) {
    // The daemon's clock is moved with libfaketime; without it the test is skipped, not failed.
    if (FakeTimeLibrary() == nullptr) GTEST_SKIP() << "libfaketime is not installed";
    ASSERT_TRUE(ConfigWriteVar(store_, "club", "Nonsub", uint8_t{3}));
    // Held posts expire after 2 days here; the restart below is 3 days ahead, past that limit.
    ASSERT_TRUE(ConfigWriteVar(store_, "club", "HeldPostDays", uint32_t{2}));
    StartDaemon();
    ASSERT_EQ(PostTo("club", "s1@example.net", "waiting", 1).size(), 1u);
    ASSERT_EQ(HeldIds("club").size(), 1u);

    // Three days later it is gone at the first check, and its poster told.
    StopDaemon();
    store_ = ConfigOpen(dir_ / "VORNA.TNI", true);  // the start closes it again
    StartDaemonWith(FakeClockEnvironment("+3d"));
    // The only file expected is the expiry notice to s1, sent at the daemon's first check after
    // the restart.
    std::vector<ForwardFile> files = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(files.size(), 1u) << Output();
    EXPECT_EQ(files[0].recipients, std::vector<std::string>{"s1@example.net"});
    EXPECT_TRUE(Has(files[0].message, "for 2 day(s) without a decision")) << files[0].message;
    EXPECT_TRUE(HeldIds("club").empty());
    EXPECT_TRUE(Has(Output(), "deleted: no decision within 2 day(s)"));
}

}  // namespace
}  // namespace vorna::test
