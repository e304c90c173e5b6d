// The web's keyed actions against a real store and the built daemon in local mode: a View
// changes nothing; the action does its work once and a second call is harmless; forged
// links, links of another list or secret, and members who have left change nothing. What
// the daemon carries out (a confirmation, a decision) shows in the mail it then sends.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "control/web_actions.h"
#include "crypto/unsubscribe_token.h"
#include "support/command_mail.h"

namespace vorna::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWebBase = "https://lists.example.org/vorna";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class WebActions : public CommandMailDaemon {
  protected:
    void SetUp() override {
        CommandMailDaemon::SetUp();
        WriteFile(dir_ / "BounceSecret.key", std::string(kSecret) + "\n");
        Text("$SYS", "WebBaseURL", kWebBase);
        for (const char* list : {"friends", "other"}) {
            Members(list, "Owners", {{"owner@example.org", kOrdinaryMember}});
            Members(list, "Members",
                    {{"alice@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
        }
        context_.configPath = dir_ / "VORNA.TNI";
    }
    void TearDown() override {
        if (daemon_.Running()) StopDaemon();
        CommandMailDaemon::TearDown();
    }

    // Posts to the list and waits for that many forward files.
    std::vector<ForwardFile> PostTo(const std::string& list, const std::string& from,
                                    size_t expected) {
        server_->StoreMessage(list, Post(from, list + "@example.org", "news"), false);
        server_->PostReceived();
        std::vector<ForwardFile> files = server_->WaitForForwardFiles(expected, 20s);
        EXPECT_EQ(files.size(), expected) << Output();
        return files;
    }

    // Waits until the list's stored members are as wanted.
    bool MembersBecome(const std::string& list, const std::vector<std::string>& wanted) {
        for (int i = 0; i < 500; ++i) {
            if (Addresses(StoredMembers(list)) == wanted) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static std::string Altered(std::string token, size_t at) {
        token[at] = token[at] == 'A' ? 'B' : 'A';
        return token;
    }

    WebActionContext context_;
};

TEST_F(WebActions, OneClickUnsubscribeRemovesTheMemberOnceAndTheDaemonFollows) {
    WriteFile(dir_ / "bye.txt", "You have left the list.\r\n");
    WriteFile(dir_ / "left.txt", "A member has left the list.\r\n");
    Text("friends", "DepartureMessage", "bye.txt");
    Text("friends", "NotifyOwnerUnsubMessage", "left.txt");
    StartDaemon();
    std::string alice = MakeUnsubscribeToken(kSecret, "friends", "alice@example.org");
    std::vector<std::string> both{"alice@example.org", "bob@example.org"};

    WebActionView view = ViewUnsubscribe(context_, alice);
    EXPECT_TRUE(view.valid) << view.what;
    EXPECT_EQ(view.list, "friends");
    EXPECT_EQ(view.address, "alice@example.org");
    EXPECT_EQ(Addresses(StoredMembers("friends")), both) << "a view changes nothing";

    // Forged, of another secret, cut: refused, and nothing changes.
    for (const std::string& bad :
         {Altered(alice, 10), Altered(alice, alice.size() - 1),
          MakeUnsubscribeToken("another secret of 32 characters!", "friends", "alice@example.org"),
          alice.substr(0, alice.size() - 2), std::string("../../VORNA.TNI")}) {
        EXPECT_FALSE(ViewUnsubscribe(context_, bad).valid) << bad;
        EXPECT_EQ(Unsubscribe(context_, bad).outcome, WebActionOutcome::kInvalid) << bad;
    }
    EXPECT_EQ(Addresses(StoredMembers("friends")), both);
    // A link of a key since replaced says so.
    EXPECT_NE(Unsubscribe(context_, MakeUnsubscribeToken("an older secret of 32 characters",
                                                         "friends", "alice@example.org"))
                  .message.find("key was changed"),
              std::string::npos);

    WebActionResult done = Unsubscribe(context_, alice);
    EXPECT_EQ(done.outcome, WebActionOutcome::kDone) << done.message;
    EXPECT_EQ(Addresses(StoredMembers("friends")), std::vector<std::string>{"bob@example.org"});
    EXPECT_EQ(Addresses(StoredMembers("other")), both) << "the token names one list";

    // The daemon logs it and sends what an UNSUBSCRIBE sends: the departure notice and the
    // owners' notice, once.
    std::vector<ForwardFile> notices = server_->WaitForForwardFiles(2, 20s);
    ASSERT_EQ(notices.size(), 2u) << Output();
    std::map<std::string, std::string> byRecipient;
    for (const ForwardFile& f : notices) byRecipient[f.recipients.at(0)] = f.message;
    EXPECT_NE(byRecipient["alice@example.org"].find("You have left the list."), std::string::npos);
    EXPECT_NE(byRecipient["owner@example.org"].find("A member has left the list."),
              std::string::npos);
    EXPECT_TRUE(WaitForText(dir_ / "daemon.out",
                            "alice@example.org has been unsubscribed (by its one-click link)"))
        << Output();

    // Again, and the view of a member who has left: nothing to do.
    EXPECT_EQ(Unsubscribe(context_, alice).outcome, WebActionOutcome::kNothingToDo);
    EXPECT_FALSE(ViewUnsubscribe(context_, alice).valid);

    // The daemon was told: once it has read the list again, the next post reaches bob alone.
    ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Reloading the settings of list friends"))
        << Output();
    std::vector<ForwardFile> files = PostTo("friends", "bob@example.org", 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].recipients, std::vector<std::string>{"bob@example.org"});
}

TEST_F(WebActions, AConfirmationByLinkIsCarriedOutByTheDaemonOnce) {
    Flag("friends", "RequireConfirmation", true);
    Text("friends", "ConfReqMessage", "Canned\\%L\\SampleConfReqMessage.txt");
    StartDaemon();
    std::vector<ForwardFile> files =
        Send({Message("dave@example.net", "join", "SUBSCRIBE friends\r\n")}, 2);
    std::string request;
    for (const ForwardFile& f : files)
        if (f.recipients == std::vector<std::string>{"dave@example.net"} &&
            f.message.find("confirm subscribe friends") != std::string::npos)
            request = f.message;
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(request, match, std::regex("confirm subscribe friends ([0-9a-f]{32})")))
        << request;
    std::string code = match[1];
    // The link beside the mail reply.
    EXPECT_NE(request.find(std::string(kWebBase) + "/confirm/friends/" + code + "\r\n"),
              std::string::npos)
        << request;

    WebActionView view = ViewConfirmation(context_, "friends", code);
    EXPECT_TRUE(view.valid) << view.what;
    EXPECT_EQ(view.address, "dave@example.net");
    EXPECT_NE(view.what.find("Subscribe dave@example.net to the list friends"), std::string::npos)
        << view.what;
    // Another list's, a wrong code, a path: refused without a change.
    std::string wrong = code.substr(0, 31) + (code[31] == '0' ? "1" : "0");
    for (auto [list, bad] :
         {std::pair{"other", code}, std::pair{"friends", wrong},
          std::pair{"friends", std::string("../Pending.friends.txt")}, std::pair{"nosuch", code}}) {
        EXPECT_FALSE(ViewConfirmation(context_, list, bad).valid) << list << " " << bad;
        EXPECT_EQ(Confirm(context_, list, bad).outcome, WebActionOutcome::kInvalid)
            << list << " " << bad;
    }
    EXPECT_TRUE(ViewConfirmation(context_, "friends", code).valid) << "still pending";
    EXPECT_EQ(Addresses(StoredMembers("friends")),
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}));

    WebActionResult done = Confirm(context_, "friends", code);
    EXPECT_EQ(done.outcome, WebActionOutcome::kDone) << done.message;
    // As a CONFIRM by mail: dave joins.
    EXPECT_TRUE(
        MembersBecome("friends", {"alice@example.org", "bob@example.org", "dave@example.net"}))
        << Output();
    WebActionResult again = Confirm(context_, "friends", code);
    EXPECT_NE(again.outcome, WebActionOutcome::kDone) << again.message;
    EXPECT_NE(again.outcome, WebActionOutcome::kFailed) << again.message;
    // The next post reaches him.
    files = PostTo("friends", "bob@example.org", 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].recipients.size(), 3u);
}

TEST_F(WebActions, AModerationLinkDecidesOnceAndTheDaemonCarriesItOut) {
    Flag("friends", "IsModerated", true);
    StartDaemon();
    std::vector<ForwardFile> notice = PostTo("friends", "alice@example.org", 1);
    ASSERT_EQ(notice.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        notice[0].message, match,
        std::regex(std::string(kWebBase) + "/moderate/friends/([0-9a-f]{20}-[a-z2-7]{16})\r\n")))
        << notice[0].message;
    std::string token = match[1];
    EXPECT_NE(notice[0].message.find("\r\nAPPROVE " + token + "\r\n"), std::string::npos)
        << "the mail reply stays";

    WebActionView view = ViewModeration(context_, "friends", token);
    EXPECT_TRUE(view.valid) << view.what;
    EXPECT_EQ(view.address, "alice@example.org");
    EXPECT_NE(view.what.find("news"), std::string::npos) << view.what;

    // A forged token of a held post is refused; another list holds no such post (and a
    // used token cannot be told from that): nothing to do.
    std::string forged = token.substr(0, 30) + (token[30] == 'a' ? "b" : "a") + token.substr(31);
    for (auto [list, bad, outcome] :
         {std::tuple{"friends", forged, WebActionOutcome::kInvalid},
          std::tuple{"other", token, WebActionOutcome::kNothingToDo},
          std::tuple{"friends", std::string("../Held.friends/x"), WebActionOutcome::kInvalid}}) {
        EXPECT_FALSE(ViewModeration(context_, list, bad).valid) << list;
        EXPECT_EQ(Moderate(context_, list, bad, ModerationChoice::kDiscard).outcome, outcome)
            << list;
    }
    EXPECT_TRUE(ViewModeration(context_, "friends", token).valid) << "still undecided";

    WebActionResult done = Moderate(context_, "friends", token, ModerationChoice::kApprove);
    EXPECT_EQ(done.outcome, WebActionOutcome::kDone) << done.message;
    EXPECT_EQ(Moderate(context_, "friends", token, ModerationChoice::kDiscard).outcome,
              WebActionOutcome::kNothingToDo)
        << "the first decision stands";
    std::vector<ForwardFile> post = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(post.size(), 1u) << Output();
    EXPECT_EQ(post[0].recipients,
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
    // Carried out: the post is gone, the link harmless.
    for (int i = 0; i < 250 && ViewModeration(context_, "friends", token).address != ""; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Moderate(context_, "friends", token, ModerationChoice::kApprove).outcome,
              WebActionOutcome::kNothingToDo);
    EXPECT_EQ(FilesUnder(dir_ / "Held.friends"), std::vector<std::string>{})
        << "no decision was written again";
}

}  // namespace
}  // namespace vorna::test
