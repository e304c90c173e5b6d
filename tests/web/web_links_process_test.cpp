// The keyed links of mail over HTTP, against vorna-web and the running daemon: one-click
// unsubscribe as RFC 8058 asks (a GET changes nothing; a POST with the one-click body
// answers 200 at once, no redirect, no cookie; forged and replayed tokens change nothing),
// and the confirmation and moderation links (a GET shows, a POST does).
#include <gtest/gtest.h>

#include <regex>

#include "crypto/unsubscribe_token.h"
#include "support/command_mail.h"
#include "support/web_server.h"

namespace vorna::test {
namespace {

using namespace std::chrono_literals;

// Written as the bounce key in SetUp, so the web server checks tokens against the same key that
// MakeUnsubscribeToken signs with here.
constexpr const char* kSecret = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The exact body RFC 8058 requires of a one-click unsubscribe POST.
constexpr const char* kOneClick = "List-Unsubscribe=One-Click";

class WebLinks : public CommandMailDaemon {
  protected:
    void SetUp() override {
        CommandMailDaemon::SetUp();
        WriteFile(dir_ / "BounceSecret.key", std::string(kSecret) + "\n");
        // The base the daemon puts in front of every link it mails; Path cuts it off again.
        Text("$SYS", "WebBaseURL", "https://lists.example.org/vorna");
        Members("friends", "Owners", {{"owner@example.org", kOrdinaryMember}});
        Members("friends", "Members",
                {{"alice@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
    }
    void TearDown() override {
        // A failed assertion can leave the daemon running; stopping it here, before the base
        // teardown, keeps the next test from meeting it.
        if (daemon_.Running()) StopDaemon();
        CommandMailDaemon::TearDown();
    }
    void StartBoth() {
        StartDaemon();
        // Both processes get the same events file.
        ASSERT_TRUE(web_.Start(dir_.Path(), {}, {{"VORNA_EVENTS", events_}})) << web_.Output();
    }
    std::vector<std::string> Stored() { return Addresses(StoredMembers("friends")); }
    // Polls 500 times at 20 ms, about 10 s, until the stored members equal wanted in that order.
    bool MembersBecome(const std::vector<std::string>& wanted) {
        for (int i = 0; i < 500; ++i) {
            if (Stored() == wanted) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The proxy serves the site under /vorna and takes that prefix off.
    static std::string Path(const std::string& url) {
        // Cuts by the prefix's length only, so it is meant for URLs that begin with that base.
        return url.substr(std::string("https://lists.example.org/vorna").size());
    }

    WebServerProcess web_;
};

TEST_F(WebLinks, OneClickPostUnsubscribesAtOnceAndNothingElseDoes) {
    StartBoth();
    uint16_t port = web_.Port();
    std::string alice =
        "/unsubscribe/" + MakeUnsubscribeToken(kSecret, "friends", "alice@example.org");
    const std::vector<std::string> both{"alice@example.org", "bob@example.org"};

    // A link scanner's GET: a page with the button, and no change.
    HttpReply page = HttpGet(port, alice);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<form method=\"post\""), std::string::npos);
    EXPECT_NE(page.body.find("a…@example.org"), std::string::npos) << "the address is masked";
    EXPECT_EQ(page.body.find("alice@example.org"), std::string::npos);
    EXPECT_EQ(page.Header("cache-control"), "no-store");
    // A GET, as a link scanner would send it, must leave both members stored.
    EXPECT_EQ(Stored(), both);

    // Forged, cut, another key's, without the one-click body: nothing changes.
    std::string forged = alice;
    // Changes the third character from the end to a different letter ('A' becomes 'B', anything
    // else 'A'), so the token no longer matches its signature.
    forged[forged.size() - 3] = forged[forged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(HttpPost(port, forged, kOneClick).status, 404);
    // A token cut by four characters, like a forged one or one signed with another key, answers
    // 404, the same as an unknown page.
    EXPECT_EQ(HttpPost(port, alice.substr(0, alice.size() - 4), kOneClick).status, 404);
    EXPECT_EQ(HttpPost(port,
                       "/unsubscribe/" + MakeUnsubscribeToken("another secret, thirty-two chars!!",
                                                              "friends", "alice@example.org"),
                       kOneClick)
                  .status,
              404);
    // A valid token without the exact one-click body is a bad request (400) rather than 404, and
    // still changes nothing.
    EXPECT_EQ(HttpPost(port, alice, "").status, 400);
    EXPECT_EQ(HttpPost(port, alice, "List-Unsubscribe=No").status, 400);
    EXPECT_EQ(Stored(), both);

    // The one-click POST: 200 at once, no redirect, no cookie.
    HttpReply done = HttpPost(port, alice, kOneClick);
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.Header("location"), "");
    EXPECT_EQ(done.Header("set-cookie"), "");
    // Only the member named in the token is removed; the other stays.
    EXPECT_EQ(Stored(), std::vector<std::string>{"bob@example.org"});

    // Replayed: harmless, still 200, nothing else changes.
    HttpReply again = HttpPost(port, alice, kOneClick);
    // The token stays valid after use: a replay answers 200 again and leaves the list as it is.
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(Stored(), std::vector<std::string>{"bob@example.org"});

    // A mail client may send the body as multipart/form-data (RFC 8058).
    std::string bob = "/unsubscribe/" + MakeUnsubscribeToken(kSecret, "friends", "bob@example.org");
    // The same field sent as multipart with boundary XyZ must be read like the plain form body.
    std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"List-Unsubscribe\"\r\n\r\n"
        "One-Click\r\n--XyZ--\r\n";
    EXPECT_EQ(HttpPost(port, bob, multipart, "multipart/form-data; boundary=XyZ").status, 200);
    EXPECT_TRUE(Stored().empty());
}

TEST_F(WebLinks, TheLinkOfAPostLeadsToItsMemberAlone) {
    StartBoth();
    server_->StoreMessage("friends", Post("alice@example.org", "friends@example.org", "hello"),
                          false);
    server_->PostReceived();
    std::vector<ForwardFile> files = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(files.size(), 1u) << Output();
    // One block per recipient, so each copy can carry its own List-Unsubscribe link.
    ASSERT_EQ(files[0].recipients.size(), files[0].blocks.size());
    std::string bobLink;
    for (size_t i = 0; i < files[0].recipients.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(files[0].blocks[i], m,
                                      std::regex("List-Unsubscribe: <(https://[^>]+)>")))
            << files[0].blocks[i];
        // Keeps the link from the block addressed to the second member.
        if (files[0].recipients[i] == "bob@example.org") bobLink = m[1];
    }
    ASSERT_FALSE(bobLink.empty());
    // Posting that link must remove that member alone, showing each block's token names its own
    // recipient.
    EXPECT_EQ(HttpPost(web_.Port(), Path(bobLink), kOneClick).status, 200);
    EXPECT_EQ(Stored(), std::vector<std::string>{"alice@example.org"});
}

TEST_F(WebLinks, ConfirmationAndModerationLinksShowOnGetAndActOnPost) {
    // With both flags set, a subscription waits for confirmation and a post is held for a
    // moderator.
    Flag("friends", "RequireConfirmation", true);
    Flag("friends", "IsModerated", true);
    Text("friends", "ConfReqMessage", "Canned\\%L\\SampleConfReqMessage.txt");
    StartBoth();
    uint16_t port = web_.Port();
    std::vector<ForwardFile> files =
        Send({Message("dave@example.net", "join", "SUBSCRIBE friends\r\n")}, 2);
    std::string confirm;
    for (const ForwardFile& f : files) {
        std::smatch m;
        if (std::regex_search(
                f.message, m,
                std::regex("https://lists.example.org/vorna(/confirm/friends/[0-9a-f]+)")))
            confirm = m[1];
    }
    ASSERT_FALSE(confirm.empty()) << Output();
    HttpReply shown = HttpGet(port, confirm);
    EXPECT_EQ(shown.status, 200);
    EXPECT_NE(shown.body.find("<button type=\"submit\">Confirm</button>"), std::string::npos);
    // The same link with its last character changed to 'x' is unknown, so 404.
    EXPECT_EQ(HttpGet(port, confirm.substr(0, confirm.size() - 1) + "x").status, 404);
    // Gives any change caused by the GETs time to reach the store before membership is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Stored(), (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
    // An empty POST body is enough to confirm; the new member then appears after the two existing
    // ones.
    EXPECT_EQ(HttpPost(port, confirm, "").status, 200);
    EXPECT_TRUE(MembersBecome({"alice@example.org", "bob@example.org", "dave@example.net"}))
        << Output();
    (void)server_->TakeForwardFiles();  // the welcome

    server_->StoreMessage("friends", Post("alice@example.org", "friends@example.org", "held"),
                          false);
    server_->PostReceived();
    std::vector<ForwardFile> notice = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(notice.size(), 1u) << Output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        notice[0].message, m,
        std::regex("https://lists.example.org/vorna(/moderate/friends/[^\r\n]+)")));
    std::string moderate = m[1];
    HttpReply decide = HttpGet(port, moderate);
    EXPECT_EQ(decide.status, 200);
    EXPECT_NE(decide.body.find("value=\"approve\""), std::string::npos);
    // A decision other than the known ones is refused with 400 and decides nothing.
    EXPECT_EQ(HttpPost(port, moderate, "decision=maybe").status, 400);
    std::this_thread::sleep_for(300ms);
    // Only the page view and the refused POST have happened, so no copy may have been handed over
    // yet.
    EXPECT_TRUE(server_->TakeForwardFiles().empty()) << "a page view decides nothing";
    EXPECT_EQ(HttpPost(port, moderate, "decision=approve").status, 200);
    std::vector<ForwardFile> post = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(post.size(), 1u) << Output();
    // The approved post goes to three recipients: the two first members and the one who confirmed.
    EXPECT_EQ(post[0].recipients.size(), 3u);
}

}  // namespace
}  // namespace vorna::test
