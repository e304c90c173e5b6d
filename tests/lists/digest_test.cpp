// Digests through the local hand-off: only digest members receive one, with the exact
// header block and the archive file as body; lists without digest members, and lists
// being removed, send nothing.
#include "lists/digest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "intake/mailbox.h"
#include "lists/header_rewrite.h"
#include "platform/dates.h"
#include "support/companion_server.h"
#include "support/list_fixture.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using test::ForwardFile;

class Digest : public test::ListFixture {
  protected:
    Digest() : ListFixture("work") {}
    void SetUp() override {
        ListFixture::SetUp();
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        server_ = std::make_unique<test::CompanionServer>(dir_ / "MailRoot");
        test::UseLocalDelivery(dir_.Path() + "/MailRoot/");
        when_.year = 2026;
        when_.month = 12;
        when_.day = 8;
        when_.hour = 0;
        when_.minute = 30;
        when_.zone = -60;
        SetDateClock([this] { return when_; });
        list_.abbreviation = "tech";
        list_.errorsAddress = "tech-errors@example.org";
        list_.members->AddMember("alice@example.org", kOrdinaryMember);
        list_.members->AddMember("dora@example.org", kMayPost | kDigest);
        list_.members->AddMember("rita@example.org", kReceivesMail);
        list_.members->AddMember("dan@example.org", kDigest);
        archive_ = dir_ / "20261208.arc";
        test::WriteFile(archive_, kArchive);
    }
    void TearDown() override {
        SetDateClock({});
        unsetenv("VORNA_EVENTS");
        ListFixture::TearDown();
    }
    std::string Head(const std::string& charset, const std::string& encoding) {
        return "Date: " + FormatRFC822(when_) +
               "\r\nFrom: tech@example.org\r\nTo: tech@example.org\r\n"
               "Subject: Digest of the list tech\r\nMIME-version: 1.0\r\n"
               "Content-type: text/plain; charset=" +
               charset + "\r\nContent-transfer-encoding: " + encoding + "\r\n" +
               ListHeaders(list_) + "\r\n";
    }
    // The message without the Message-ID the hand-off put first (checked to be there).
    static std::string WithoutMessageId(const std::string& message) {
        EXPECT_EQ(message.rfind("Message-ID: <", 0), 0u) << message;
        size_t end = message.find("\r\n");
        return end == std::string::npos ? message : message.substr(end + 2);
    }
    // Nothing is left in the working directory.
    void ExpectClean() {
        // The delivery queue included: everything handed over leaves no entry behind.
        EXPECT_EQ(test::FilesUnder(dir_ / "work"), std::vector<std::string>{});
    }

    static constexpr const char* kArchive =
        "From: ann@example.org\r\nSubject: one\r\n\r\nFirst.\r\n----\r\n"
        "From: bob@example.org\r\nSubject: two\r\n\r\nSecond.\r\n";
    DateTime when_;
    std::string archive_;
    std::unique_ptr<test::CompanionServer> server_;
};

TEST_F(Digest, OnlyDigestMembersGetOneWithTheExactHeadersAndTheArchiveAsBody) {
    list_.add2369Headers = true;
    EXPECT_TRUE(SendDigest(list_, archive_));
    std::vector<ForwardFile> sent = server_->TakeForwardFiles();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sender, "tech-errors@example.org");
    EXPECT_EQ(sent[0].recipients,
              (std::vector<std::string>{"dora@example.org", "dan@example.org"}));
    EXPECT_EQ(WithoutMessageId(sent[0].message), Head("iso-8859-1", "8bit") + kArchive);
    ExpectClean();
}

TEST_F(Digest, AnEmptyCharsetIsUsAsciiIn7Bit) {
    list_.charset = "";
    list_.language = german_;
    EXPECT_TRUE(SendDigest(list_, archive_));
    std::vector<ForwardFile> sent = server_->TakeForwardFiles();
    ASSERT_EQ(sent.size(), 1u);
    std::string head = Head("us-ascii", "7bit");
    head.replace(head.find("Digest of the list tech"), 23, "Sammelnachricht der Liste tech");
    EXPECT_EQ(WithoutMessageId(sent[0].message), head + kArchive);
}

TEST_F(Digest, NoDigestMembersOrAListBeingRemovedSendNothing) {
    list_.toBeRemoved = true;
    EXPECT_TRUE(SendDigest(list_, archive_));
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    list_.toBeRemoved = false;
    list_.members = std::make_unique<MemberSet>();
    list_.members->AddMember("alice@example.org", kOrdinaryMember);
    EXPECT_TRUE(SendDigest(list_, archive_));
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    ExpectClean();
}

TEST_F(Digest, AnArchiveFileThatCannotBeReadSendsNothingAndSaysSo) {
    EXPECT_FALSE(SendDigest(list_, dir_ / "missing.arc"));
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    EXPECT_NE(Log().find("could not be written and was not sent"), std::string::npos);
    ExpectClean();
}

}  // namespace
}  // namespace vorna
