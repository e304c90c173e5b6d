// Held posts: their records and decisions as written and read back, the owners' token, and
// the files of a hold in a real directory.
#include "lists/held_posts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/test_support.h"

namespace vorna {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Builds a post with a 20-character hex id, a held time, a poster, a subject and a reason; each
// test copies it and changes one field so that only that field differs.
HeldPost Sample() {
    HeldPost post;
    post.id = "0123456789abcdef0123";
    post.held = 1767225600;
    post.poster = "stranger@example.net";
    post.subject = "Hello there";
    post.reason = kHeldNotMember;
    return post;
}

// The record is written and parsed back, and every field must survive. The subject's CR LF turns
// into two spaces and its tab into one, so the text after it stays inside the subject and cannot
// be read as a separate "Reason:" field.
TEST(HeldRecord, ReadsBackWhatWasWrittenWithOutsideTextMadeOneLine) {
    HeldPost post = Sample();
    post.subject = "two\r\nReason: forged\tline";
    std::optional<HeldPost> read = ParseHeldRecord(HeldRecordText(post));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, post.id);
    EXPECT_EQ(read->held, post.held);
    EXPECT_EQ(read->poster, post.poster);
    // The subject's line ends cannot start a field of their own.
    EXPECT_EQ(read->subject, "two  Reason: forged line");
    EXPECT_EQ(read->reason, kHeldNotMember);
}

// Each text lacks exactly one required part: no Id, an Id that is a path rather than a plain id, a
// Held time that is not a number, or no Poster. The empty text lacks all of them. Every one must
// be refused.
TEST(HeldRecord, RefusesRecordsWithoutAUsableIdTimeOrPoster) {
    for (const char* text :
         {"Held: 5\nPoster: a@b\n", "Id: ../../etc/passwd\nHeld: 5\nPoster: a@b\n",
          "Id: 0123456789abcdef0123\nHeld: soon\nPoster: a@b\n",
          "Id: 0123456789abcdef0123\nHeld: 5\n", ""})
        EXPECT_FALSE(ParseHeldRecord(text)) << text;
}

// Each action goes through text and back. Accept is set only for approve, and only reject carries
// a reason. That reason's newline must flatten to a space so the embedded "Action: approve" stays
// inside it.
TEST(HeldDecision, EachActionReadsBackWithItsReasonAndAccept) {
    for (HeldAction action : {HeldAction::kApprove, HeldAction::kReject, HeldAction::kDiscard}) {
        HeldDecision decision;
        decision.action = action;
        decision.accept = action == HeldAction::kApprove;
        decision.reason = action == HeldAction::kReject ? "off topic\nAction: approve" : "";
        decision.by = "owner@example.org";
        std::optional<HeldDecision> read = ParseHeldDecision(HeldDecisionText(decision));
        ASSERT_TRUE(read) << HeldActionName(action);
        EXPECT_EQ(read->action, action);
        EXPECT_EQ(read->accept, decision.accept);
        EXPECT_EQ(read->reason, action == HeldAction::kReject ? "off topic Action: approve" : "");
        EXPECT_EQ(read->by, "owner@example.org");
    }
    // An unknown action name, or no Action line at all, is refused even when other fields are
    // present.
    EXPECT_FALSE(ParseHeldDecision("Action: publish\n"));
    EXPECT_FALSE(ParseHeldDecision("Accept: yes\n"));
}

// The token is tied to the secret, the list name, the post's id, its poster and its held time.
// Changing any one of these must make it fail, while the list name's case and the token's own case
// must not matter.
TEST(HeldToken, MatchesOnlyItsOwnListPostAndSecret) {
    HeldPost post = Sample();
    std::string token = MakeHeldToken(kSecret, "Club", post);
    EXPECT_EQ(HeldIdOfToken(token), post.id);
    EXPECT_TRUE(HeldTokenMatches(kSecret, "club", post, token));  // list names without case
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(HeldTokenMatches(kSecret, "club", post, upper)) << "a mail program's case";

    HeldPost otherPoster = post;
    otherPoster.poster = "someone@example.net";
    HeldPost otherTime = post;
    otherTime.held += 1;
    EXPECT_FALSE(HeldTokenMatches(kSecret, "other", post, token));
    EXPECT_FALSE(HeldTokenMatches(kSecret, "club", otherPoster, token));
    EXPECT_FALSE(HeldTokenMatches(kSecret, "club", otherTime, token));
    EXPECT_FALSE(HeldTokenMatches(kSecret + "x", "club", post, token));
    EXPECT_FALSE(HeldTokenMatches("", "club", post, token)) << "no secret, no token";
    std::string forged = token;
    // Changes only the last character to a different letter, so the token's form stays valid and
    // only its tail is wrong.
    forged.back() = forged.back() == 'a' ? 'b' : 'a';
    EXPECT_FALSE(HeldTokenMatches(kSecret, "club", post, forged));
    EXPECT_FALSE(HeldTokenMatches(kSecret, "club", post, post.id));
    // HeldIdOfToken gives "" unless the token is a valid hex id, then '-', then a non-empty tail.
    // Each bad text breaks exactly one of these.
    for (const char* bad :
         {"", "0123456789abcdef0123", "0123456789abcdef0123-",
          "0123456789abcdef012x-aaaaaaaaaaaaaaaa", "0123456789abcdef0123+aaaaaaaaaaaaaaaa"})
        EXPECT_EQ(HeldIdOfToken(bad), "") << bad;
}

// Each test gets a fresh temporary directory holding one CRLF message and the hold folder for list
// "Club".
class HeldFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        message_ = dir_ / "in.MSG";
        test::WriteFile(message_, "From: a@example.net\r\nSubject: x\r\n\r\nbody\r\n");
        folder_ = HeldDirectory(dir_.Path() + "/", "Club");
    }
    test::TempDir dir_;
    std::string message_;
    std::string folder_;
};

TEST_F(HeldFiles, AHoldKeepsTheMessageAsReceivedAndIsFoundByItsId) {
    // The second hold has the earlier time, 50 against 100, so the listing, which puts the oldest
    // first, returns it ahead of the first.
    HoldResult first = HoldMessage(folder_, message_, "a@example.net", "x", kHeldNotMember, 100);
    HoldResult second =
        HoldMessage(folder_, message_, "b@example.net", "y", kHeldForModeration, 50);
    ASSERT_TRUE(first.held) << first.problem;
    ASSERT_TRUE(second.held) << second.problem;
    EXPECT_TRUE(IsHeldId(first.post.id));
    EXPECT_NE(first.post.id, second.post.id);
    EXPECT_EQ(test::ReadFile(HeldMessagePath(folder_, first.post.id)), test::ReadFile(message_));
    EXPECT_EQ(folder_, dir_.Path() + "/Held.club/");

    std::vector<HeldPost> posts = HeldPosts(folder_);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(CountHeldPosts(folder_), 2u);
    EXPECT_EQ(posts[0].id, second.post.id) << "oldest first";
    EXPECT_EQ(posts[1].poster, "a@example.net");
    EXPECT_EQ(posts[1].reason, kHeldNotMember);
    // A path-like id is refused even though it points back into the same folder.
    EXPECT_FALSE(FindHeldPost(folder_, "../Held.club/" + first.post.id));

    HeldDecision decision;
    decision.action = HeldAction::kReject;
    decision.reason = "no";
    ASSERT_TRUE(WriteHeldDecision(folder_, first.post.id, decision));
    ASSERT_TRUE(ReadHeldDecision(folder_, first.post.id));
    EXPECT_FALSE(ReadHeldDecision(folder_, second.post.id));
    // Deleting removes the first post's message, record and decision together. Only the second
    // post's two files remain.
    DeleteHeldPost(folder_, first.post.id);
    EXPECT_FALSE(FindHeldPost(folder_, first.post.id));
    EXPECT_FALSE(test::Exists(HeldMessagePath(folder_, first.post.id)));
    EXPECT_EQ(test::FilesUnder(folder_).size(), 2u);  // the other post's message and record
}

TEST_F(HeldFiles, AMissingMessageHoldsNothingAndABrokenHoldIsFoundForClearing) {
    // This message file is never written, so the hold must fail and report a problem.
    HoldResult none =
        HoldMessage(folder_, dir_ / "gone.MSG", "a@example.net", "x", kHeldNotMember, 1);
    EXPECT_FALSE(none.held);
    EXPECT_FALSE(none.problem.empty());
    EXPECT_TRUE(HeldPosts(folder_).empty());

    HoldResult kept = HoldMessage(folder_, message_, "a@example.net", "x", kHeldNotMember, 1);
    ASSERT_TRUE(kept.held);
    // A message whose record was never written: a hold broken off by a crash.
    const std::string broken = "fedcba9876543210fedc";
    test::WriteFile(HeldMessagePath(folder_, broken), "partial");
    // UnfinishedHolds judges a file's age against the time it is given. A file written just now
    // counts as too young, while at now + 120 it counts as old.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_TRUE(UnfinishedHolds(folder_, now).empty()) << "too young: it may be under way";
    EXPECT_EQ(UnfinishedHolds(folder_, now + 120), std::vector<std::string>{broken});

    // A record that cannot be read is told, not taken for no post.
    test::WriteFile(folder_ + kept.post.id + ".rec", "garbage");
    std::vector<std::string> unreadable;
    EXPECT_TRUE(HeldPosts(folder_, &unreadable).empty());
    EXPECT_EQ(unreadable, std::vector<std::string>{kept.post.id});
    EXPECT_EQ(UnfinishedHolds(folder_, now + 120), std::vector<std::string>{broken})
        << "its message is not cleared away";
}

}  // namespace
}  // namespace vorna
