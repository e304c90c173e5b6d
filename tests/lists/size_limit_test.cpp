// The largest message a list takes: posts under, at and over MaxMessageSize (and with no
// limit) against the companion server stand-in: who receives what, the log line, the saved
// copy, the notice to the poster, and an empty mailbox afterwards.
#include "lists/size_limit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "intake/mailbox.h"
#include "lists/distribution.h"
#include "lists/list_record.h"
#include "lists/poster_notices.h"
#include "platform/files.h"
#include "support/companion_server.h"
#include "support/list_fixture.h"
#include "support/settings_support.h"
#include "support/test_support.h"
#include "text/language.h"

namespace vorna {
namespace {

// A member's post of exactly size bytes.
std::string PostOfSize(size_t size) {
    std::string post =
        "Return-Path: <alice@example.org>\r\nFrom: alice@example.org\r\nSubject: big\r\n\r\n";
    std::string line = std::string(70, 'x') + "\r\n";
    while (post.size() + line.size() <= size) post += line;
    post += std::string(size - post.size(), 'y');
    return post;
}

// One row of the table below: the limit and post size, the list's policy for non-members, and what
// the test then expects. A limit of 0 lets even 300000 bytes through.
struct SizeCase {
    const char* name;
    uint32_t limit;
    size_t size;
    uint8_t policy;  // Nonsub
    bool distributed;
    bool notice;  // the poster is told it was too large
};
// Gives gtest the row's name, so a failure names its case rather than dumping the struct's bytes.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.name;
}

class SizeLimit : public test::ListFixture {
  protected:
    // The fixture's work area is dir_/work, which the test later requires to be empty but for two
    // record files.
    SizeLimit() : ListFixture("work") {}
    void SetUp() override {
        ListFixture::SetUp();
        // Set per test to a path inside the temporary directory, and unset in TearDown so later
        // tests do not inherit it.
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        server_ = std::make_unique<test::CompanionServer>(dir_ / "MailRoot");
        // The companion server and local delivery both use the same MailRoot, so delivered forward
        // files are where TakeForwardFiles reads them.
        test::UseLocalDelivery(dir_.Path() + "/MailRoot/");
        list_.mailbox = OpenMailbox("tech");
        // Rejected posts are saved into this directory, created here so the saved .MSG can be
        // found with DirSearch.
        list_.saveRejects = true;
        list_.rejectDirectory = dir_ / "rejects";
        ASSERT_TRUE(MakeDirectory(list_.rejectDirectory));
        list_.members->AddMember("alice@example.org", kOrdinaryMember);
        list_.members->AddMember("bob@example.org", kOrdinaryMember);
        // Set by hand to match the two members added; the log line checked below expects "2
        // recipient(s)".
        list_.memberCount = 2;
    }
    void TearDown() override {
        unsetenv("VORNA_EVENTS");
        ListFixture::TearDown();
    }

    std::unique_ptr<test::CompanionServer> server_;
};

class SizeLimitTest : public SizeLimit, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeLimitTest, OnlyPostsOverTheLimitAreRejected) {
    const SizeCase& c = GetParam();
    EditSettings([&](GlobalSettings& s) { s.maxMessageSize = c.limit; });
    list_.nonMemberPolicy = c.policy;
    const std::string post = PostOfSize(c.size);
    ASSERT_EQ(post.size(), c.size);
    server_->StoreMessage("tech", post, false);
    ProcessListMailbox(list_);

    std::vector<test::ForwardFile> sent = server_->TakeForwardFiles();
    std::string log = Log();
    const std::string size = std::to_string(c.size);
    DirSearch saved;
    // True when at least one saved reject exists; its name is then read from saved.Entry().
    bool anySaved = saved.First(list_.rejectDirectory + "/*.MSG", false, false);
    if (c.distributed) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].recipients.size(), 2u);
        EXPECT_NE(sent[0].message.find(std::string(70, 'x')), std::string::npos);
        EXPECT_NE(log.find("Mail from alice@example.org passed on to 2 recipient(s)"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(anySaved);
    } else {
        // A rejection names the exact size and limit, so the At case (2000 of 2000) shows the
        // limit itself still passes.
        EXPECT_NE(
            log.find("Mail from alice@example.org rejected: it is " + size +
                     " bytes long, over the limit of " + std::to_string(c.limit) + " bytes\r\n"),
            std::string::npos)
            << log;
        EXPECT_EQ(log.find("passed on"), std::string::npos) << log;
        ASSERT_TRUE(anySaved);
        EXPECT_EQ(test::ReadFile(list_.rejectDirectory + "/" + saved.Entry().name), post);
        // Members never get a rejected post; only the poster may get a notice, and only on the
        // list that answers non-members.
        ASSERT_EQ(sent.size(), c.notice ? 1u : 0u) << "the members get nothing";
        if (c.notice) {
            const test::ForwardFile& notice = sent[0];
            // The notice goes out with an empty envelope sender, so that a failure to deliver it
            // produces no bounce back to the list.
            EXPECT_EQ(notice.sender, "<>");
            EXPECT_EQ(notice.recipients, std::vector<std::string>{"alice@example.org"});
            const std::string& m = notice.message;
            EXPECT_NE(m.find("Subject: Your message to the list tech has not been distributed\r\n"),
                      std::string::npos)
                << m;
            EXPECT_NE(m.find("Auto-Submitted: auto-replied\r\n"), std::string::npos) << m;
            EXPECT_NE(m.find("is " + size + " bytes long"), std::string::npos) << m;
            EXPECT_NE(m.find("(" + std::to_string(c.limit) + " bytes)"), std::string::npos) << m;
            EXPECT_EQ(m.find(std::string(70, 'x')), std::string::npos) << "a notice, not the post";
        }
    }
    // Removed from the mailbox either way: a rejected post does not block the list.
    EXPECT_TRUE(server_->WaitingMessages("tech").empty());
    // Processing must leave nothing behind but the day's notice record and the intake's taken
    // record.
    std::vector<std::string> left = test::FilesUnder(dir_ / "work");
    std::erase(left, dir_ / ("work/" + NoticeRecordFile("tech")));  // who had a notice today
    std::erase(left, dir_ / ("work/" + IntakeDirectory("tech") + kTakenRecordName));
    EXPECT_EQ(left, std::vector<std::string>{});
}

// The over-limit rows differ only in policy: only kDropWithNotice sends a notice, and even
// kAcceptAnyone does not.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeLimitTest,
    ::testing::Values(SizeCase{"Under", 2000, 1999, kDropSilently, true, false},
                      SizeCase{"At", 2000, 2000, kDropSilently, true, false},
                      SizeCase{"OverSilentList", 2000, 2001, kDropSilently, false, false},
                      SizeCase{"OverListThatAnswers", 2000, 2001, kDropWithNotice, false, true},
                      SizeCase{"OverListOpenToAll", 2000, 2001, kAcceptAnyone, false, false},
                      SizeCase{"NoLimit", 0, 300000, kDropSilently, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A post without any usable sender is rejected all the same, and nobody is answered.
// A notice from a language file in UTF-8 declares it; an ASCII one stays plain.
TEST_F(SizeLimit, ANoticeInAUtf8LanguageDeclaresUtf8) {
    // A 100-byte limit makes every 200-byte post below go over it.
    EditSettings([](GlobalSettings& s) { s.maxMessageSize = 100; });
    list_.nonMemberPolicy = kDropWithNotice;
    // Each pair holds the language file's template for the notice body and the text the notice
    // must contain. %a becomes the list name, tech.
    for (auto [text, mime] :
         {std::pair{"Zu gro\xc3\x9f: %a",
                    std::string("MIME-Version: 1.0\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\nContent-Transfer-Encoding: "
                                "8bit\r\n\r\nZu gro\xc3\x9f: tech")},
          std::pair{"Too large: %a", std::string("Subject: big one\r\n\r\nToo large: tech")}}) {
        list_.language = ParseLanguage(
            "de", std::string("ListChecker.toolarge.Subject big one\nListChecker.toolarge ") +
                      text + "\n");
        // A poster has one such notice a day: each case has its own.
        std::string post = PostOfSize(200);
        // Every alice becomes bob, in Return-Path and From alike, so the second notice goes to a
        // different poster.
        if (std::string_view(text).starts_with("Too"))
            while (post.find("alice") != std::string::npos)
                post.replace(post.find("alice"), 5, "bob");
        server_->StoreMessage("tech", post, false);
        ProcessListMailbox(list_);
        std::vector<test::ForwardFile> sent = server_->TakeForwardFiles();
        ASSERT_EQ(sent.size(), 1u);
        // The UTF-8 template brings MIME-Version, a utf-8 charset and 8bit encoding. The ASCII one
        // has none of these: the blank line follows Subject directly.
        EXPECT_NE(sent[0].message.find(mime), std::string::npos) << sent[0].message;
    }
}

TEST_F(SizeLimit, AnOversizedPostWithoutSenderIsRejectedUnanswered) {
    EditSettings([](GlobalSettings& s) { s.maxMessageSize = 100; });
    list_.nonMemberPolicy = kDropWithNotice;
    // No Return-Path and no From, so there is no one to answer. The post is 17 header bytes + 200
    // + 2 = 219 bytes.
    server_->StoreMessage("tech", "Subject: none\r\n\r\n" + std::string(200, 'z') + "\r\n", false);
    ProcessListMailbox(list_);
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    // A missing sender shows as "?" in the log line.
    EXPECT_NE(Log().find("Mail from ? rejected: it is 219 bytes long"), std::string::npos) << Log();
    EXPECT_TRUE(server_->WaitingMessages("tech").empty());
}

}  // namespace
}  // namespace vorna
