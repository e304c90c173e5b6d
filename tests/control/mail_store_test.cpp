// Mail store and local hand-off against the companion server stand-in: waiting messages
// come out in turn, forward files have the exact layout, batches and pulses add up.
#include "control/mail_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "control/unique_names.h"
#include "support/companion_server.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using test::CompanionServer;
using test::ForwardFile;

// Each test gets a new temporary directory with a CompanionServer rooted at its MailRoot and a
// small message file; local delivery, the batch limit and VORNA_EVENTS are process-wide, so SetUp
// sets them and TearDown restores them for the next test.
class LocalHandOff : public ::testing::Test {
  protected:
    void SetUp() override {
        // The final 1 lets setenv overwrite any value the process already had; TearDown removes
        // the variable again.
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        server_ = std::make_unique<CompanionServer>(dir_ / "MailRoot");
        // The root ends in a backslash and no domain is given; DomainDirectories shows how a
        // domain changes the mailbox and forward paths.
        SetLocalDelivery(dir_.Path() + "\\MailRoot\\", "");
        // Every forward file built from this message must carry exactly these 21 bytes after its
        // header.
        test::WriteFile(dir_ / "message.txt", "Subject: hi\r\n\r\nBody\r\n");
    }
    void TearDown() override {
        // Tests such as BatchesBecomeForwardFilesEachWithAPulse lower the limit, and without this
        // reset the next test would inherit batches of 50.
        SetBatchLimit(kDefaultBatchLimit);
        SetRemoteDelivery();
        unsetenv("VORNA_EVENTS");
    }

    test::TempDir dir_;
    std::unique_ptr<CompanionServer> server_;
    LogIdentity identity_;
};

// 120 ordinary members with a limit of 50 give batches of 50, 50 and 20, so three files and three
// pulses; the kMayPost writer gets no copy and is not counted in delivered.
TEST_F(LocalHandOff, BatchesBecomeForwardFilesEachWithAPulse) {
    MemberSet members;
    for (int i = 0; i < 120; ++i)
        members.AddMember("m" + std::to_string(i) + "@example.org", kOrdinaryMember);
    members.AddMember("writer@example.org", kMayPost);
    SetBatchLimit(50);
    // Only the difference is checked, because the counter need not start at zero.
    uint64_t pulsesBefore = server_->ForwardPulses();
    DeliveryResult result =
        DeliverToSet("owner-list@example.org", dir_ / "message.txt", true, members, 1, identity_);
    EXPECT_EQ(result.delivered, 120u);
    EXPECT_EQ(result.failures, 0u);
    EXPECT_EQ(server_->ForwardPulses() - pulsesBefore, 3u);
    std::vector<ForwardFile> files = server_->TakeForwardFiles();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].recipients.size(), 50u);
    EXPECT_EQ(files[1].recipients.size(), 50u);
    EXPECT_EQ(files[2].recipients.size(), 20u);
    // The first file begins with m0 and the last ends with m119, so the members keep the order
    // they were added in across all batches.
    EXPECT_EQ(files[0].recipients.front(), "m0@example.org");
    EXPECT_EQ(files[2].recipients.back(), "m119@example.org");
    for (const ForwardFile& f : files) {
        EXPECT_TRUE(f.hasSender);
        EXPECT_EQ(f.sender, "owner-list@example.org");
        EXPECT_EQ(f.message, "Subject: hi\r\n\r\nBody\r\n");
        // A stem of eight characters plus ".fwd" gives 8 + 4 = 12.
        EXPECT_EQ(f.name.size(), 12u);  // eight characters and ".fwd"
    }
}

// An empty sender is written as "<>".
TEST_F(LocalHandOff, ExactLayoutWithEmptySender) {
    MemberSet members;
    members.AddMember("a@x", kOrdinaryMember);
    members.AddMember("b@y", kOrdinaryMember);
    DeliveryResult result = DeliverToSet("", dir_ / "message.txt", false, members, 1, identity_);
    EXPECT_EQ(result.delivered, 2u);
    std::vector<std::string> names;
    // The directory is read directly, not through TakeForwardFiles, so the raw bytes of the file
    // can be compared.
    for (const auto& e : std::filesystem::directory_iterator(server_->ForwardDirectory()))
        names.push_back(e.path().string());
    ASSERT_EQ(names.size(), 1u);
    std::string bytes = test::ReadFile(names[0]);
    // The length is passed because the expected bytes hold six NUL bytes: 4 for "V000", 6 NULs, 2
    // for "<>", 9 for "(a@x,b@y)" and 21 for the message make 42.
    EXPECT_EQ(bytes, std::string("V000\0\0\0\0\0\0<>(a@x,b@y)Subject: hi\r\n\r\nBody\r\n", 42));
}

// Members marked kMayPost or kDigest get nothing from this hand-off, so no file is written and no
// pulse is sent.
TEST_F(LocalHandOff, NoReceiversNoFile) {
    MemberSet members;
    members.AddMember("w1@x", kMayPost);
    members.AddMember("d1@x", kDigest);
    uint64_t pulsesBefore = server_->ForwardPulses();
    DeliveryResult result = DeliverToSet("s@x", dir_ / "message.txt", true, members, 1, identity_);
    EXPECT_EQ(result.delivered, 0u);
    EXPECT_EQ(result.failures, 0u);
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    EXPECT_EQ(server_->ForwardPulses(), pulsesBefore);
}

// The single recipient is counted as failed once when the message cannot be read, and once more
// when the forward directory is gone.
TEST_F(LocalHandOff, AFileThatCannotBeWrittenCountsAsFailedAndLosesNothing) {
    MemberSet members;
    members.AddMember("a@x", kOrdinaryMember);
    // The message is gone: no half-visible forward file may appear.
    DeliveryResult result = DeliverToSet("s@x", dir_ / "missing.txt", false, members, 1, identity_);
    EXPECT_EQ(result.delivered, 0u);
    EXPECT_EQ(result.failures, 1u);
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    // No forward directory at all: nothing is created, all recipients fail.
    std::filesystem::remove_all(server_->ForwardDirectory());
    result = DeliverToSet("s@x", dir_ / "message.txt", false, members, 1, identity_);
    EXPECT_EQ(result.failures, 1u);
}

// NextMessage keeps returning the same path until DeleteMessage is called. It skips note.txt,
// which is not a stored message, and also hands out a message that arrived after the first lookup.
TEST_F(LocalHandOff, WaitingMessagesComeOutInTurn) {
    server_->StoreMessage("mylist", "one", false);
    server_->StoreMessage("mylist", "two", false);
    test::WriteFile(server_->AccountDirectory("mylist") + "/note.txt", "not a message");
    auto mailbox = OpenMailbox("mylist");
    std::string first = mailbox->NextMessage(identity_);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(mailbox->NextMessage(identity_), first);  // the same until deleted
    std::string content;
    ASSERT_TRUE(ReadWholeFile(first, content));
    EXPECT_EQ(content, "one");
    server_->StoreMessage("mylist", "three", false);  // arrives meanwhile
    mailbox->DeleteMessage(identity_);
    EXPECT_FALSE(FileExists(first));
    std::vector<std::string> order;
    // The loop ends when NextMessage returns an empty path; DeleteMessage runs as the step after
    // each message has been read.
    for (std::string path; !(path = mailbox->NextMessage(identity_)).empty();
         mailbox->DeleteMessage(identity_)) {
        ASSERT_TRUE(ReadWholeFile(path, content));
        order.push_back(content);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"two", "three"}));
    EXPECT_TRUE(server_->WaitingMessages("mylist").empty());
    mailbox->DeleteMessage(identity_);  // nothing pending: harmless
    // An account with no directory gives an empty path rather than failing.
    auto missing = OpenMailbox("nolist");
    EXPECT_EQ(missing->NextMessage(identity_), "");
}

TEST_F(LocalHandOff, DomainDirectories) {
    // With a domain, the mailbox root becomes root + "example.org\" and the forward directory
    // becomes root + "forward\".
    SetLocalDelivery(dir_ / "MailRoot/", "example.org");
    EXPECT_EQ(MailboxRoot(), dir_ / "MailRoot/example.org\\");
    EXPECT_EQ(ForwardDirectory(), dir_ / "MailRoot/forward\\");
    // A server created with the domain stores its messages under the domain directory, which is
    // where OpenMailbox now looks.
    CompanionServer domainServer(dir_ / "MailRoot", "example.org");
    domainServer.StoreMessage("list", "x", false);
    auto mailbox = OpenMailbox("list");
    EXPECT_FALSE(mailbox->NextMessage(identity_).empty());
}

// Stems count in base 36 over eight places, 0–9 then A–Z. Calls 0 and 1 are checked, eight more
// reach call 10 ("A"), and 25 more run through "Z", so call 36 carries to "00000010".
TEST(UniqueNames, CounterRunsThroughDigitsThenLetters) {
    ResetUniqueNames();
    EXPECT_EQ(NextUniqueStem(), "00000000");
    EXPECT_EQ(NextUniqueStem(), "00000001");
    for (int i = 2; i < 10; ++i) (void)NextUniqueStem();
    EXPECT_EQ(NextUniqueStem(), "0000000A");
    for (int i = 11; i < 36; ++i) (void)NextUniqueStem();
    EXPECT_EQ(NextUniqueStem(), "00000010");  // Z wrapped with a carry
    test::TempDir dir;
    ResetUniqueNames();
    // After the reset the first stem, 00000000, is already taken on disk, so UniqueFileName moves
    // on to 00000001.
    test::WriteFile(dir / "00000000.tmp", "taken");
    EXPECT_EQ(UniqueFileName(dir.Path() + "/", ".tmp"), dir / "00000001.tmp");
}

}  // namespace
}  // namespace vorna
