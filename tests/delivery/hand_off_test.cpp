// Mail store and local hand-off against the companion server stand-in: waiting messages
// come out in turn, forward files have the exact layout, batches and pulses add up.
#include "delivery/hand_off.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "delivery/delivery_queue.h"
#include "delivery/unique_names.h"
#include "intake/mailbox.h"
#include "support/companion_server.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

// The message already has a Date and a Message-ID, so each test can compare forward-file bytes to
// it exactly.
constexpr const char* kMessage =
    "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@example.org>\r\nSubject: hi\r\n\r\n"
    "Body\r\n";

using test::CompanionServer;
using test::ForwardFile;

class LocalHandOff : public ::testing::Test {
  protected:
    void SetUp() override {
        // Overwrites any existing VORNA_EVENTS value, so events from this test land in its own
        // folder.
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        server_ = std::make_unique<CompanionServer>(dir_ / "MailRoot");
        test::UseLocalDelivery(dir_.Path() + "\\MailRoot\\");
        test::UseQueueDirectory(dir_ / "queue/");
        // Complete already (a Date and a Message-ID): the hand-off adds nothing to it.
        test::WriteFile(dir_ / "message.txt", kMessage);
        // Started only after the queue folder and local delivery are set, so its workers hand off
        // into this test's MailRoot.
        StartDeliveryQueue(nullptr, identity_);
    }
    void TearDown() override {
        // The queue is stopped before the settings are reset, so no worker can pick up the
        // defaults mid-send.
        StopDeliveryQueue();
        test::UseBatchLimit(kDefaultBatchLimit);
        test::UseQueueDirectory(kDefaultQueueDirectory);
        test::UseRemoteDelivery();
        unsetenv("VORNA_EVENTS");
    }

    test::TempDir dir_;
    std::unique_ptr<CompanionServer> server_;
    LogIdentity identity_;
};

// 120 recipients at a limit of 50 are cut in order into 50, 50 and 20, which gives three forward
// files. The first file starts with m0 and the last ends with m119.
TEST_F(LocalHandOff, BatchesBecomeForwardFilesEachWithAPulse) {
    std::vector<std::string> recipients;
    for (int i = 0; i < 120; ++i) recipients.push_back("m" + std::to_string(i) + "@example.org");
    test::UseBatchLimit(50);
    uint64_t pulsesBefore = server_->ForwardPulses();
    DeliveryResult result =
        DeliverToSet("owner-list@example.org", dir_ / "message.txt", recipients, 1, identity_);
    // The waiting count is per recipient, not per file.
    EXPECT_EQ(result.waiting, 120u);  // taken; the workers send it
    EXPECT_EQ(result.failures, 0u);
    // Forward files are read only after the workers have finished; a false return fails the test
    // here.
    ASSERT_TRUE(WaitForDeliveryQueue(10000));
    // Written and flushed together: one pulse for the three files.
    EXPECT_GE(server_->ForwardPulses() - pulsesBefore, 1u);
    std::vector<ForwardFile> files = server_->TakeForwardFiles();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].recipients.size(), 50u);
    EXPECT_EQ(files[1].recipients.size(), 50u);
    EXPECT_EQ(files[2].recipients.size(), 20u);
    EXPECT_EQ(files[0].recipients.front(), "m0@example.org");
    EXPECT_EQ(files[2].recipients.back(), "m119@example.org");
    for (const ForwardFile& f : files) {
        EXPECT_TRUE(f.hasSender);
        EXPECT_EQ(f.sender, "owner-list@example.org");
        EXPECT_EQ(f.message, kMessage);
        EXPECT_EQ(f.name.size(), 12u);  // eight characters and ".fwd"
    }
}

// The null sender, given empty or as "<>", goes through the queue into the forward file; as
// a recipient "<>" is no address.
TEST_F(LocalHandOff, ExactLayoutWithTheNullSender) {
    // Both spellings of the null sender run through the same check. The file is removed at the end
    // of each round, so the next round again finds exactly one.
    for (const char* sender : {"", "<>"}) {
        DeliveryResult result =
            DeliverToSet(sender, dir_ / "message.txt", {"a@x", "<>", "b@y"}, 1, identity_);
        EXPECT_EQ(result.waiting, 2u);
        // The "<>" recipient is refused, so 2 of the 3 wait and 1 fails.
        EXPECT_EQ(result.failures, 1u);
        ASSERT_TRUE(WaitForDeliveryQueue(10000));
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(server_->ForwardDirectory()))
            names.push_back(e.path().string());
        ASSERT_EQ(names.size(), 1u);
        std::string bytes = test::ReadFile(names[0]);
        // The explicit length 21 is needed because of the embedded NUL bytes: 4 for "V000", 6
        // NULs, 2 for "<>" and 9 for "(a@x,b@y)". The plain char-pointer constructor would stop at
        // the first NUL.
        EXPECT_EQ(bytes, std::string("V000\0\0\0\0\0\0<>(a@x,b@y)", 21) + kMessage);
        std::filesystem::remove(names[0]);
    }
}

// Each envelope gets forward files of its own; a sender that is no plain address goes out
// as the null sender, like the message's own.
TEST_F(LocalHandOff, RecipientsWithSendersOfTheirOwnGetForwardFilesOfTheirOwn) {
    // a@x and b@x share bounce-a@x and so share one file. c@x has an empty sender and falls back
    // to list-errors@x. "two words@x" is no plain address, so d@x goes out with "<>".
    DeliveryResult result =
        DeliverToEnvelopes("list-errors@x", dir_ / "message.txt", {"a@x", "b@x", "c@x", "d@x"},
                           {"bounce-a@x", "bounce-a@x", "", "two words@x"}, 1, identity_);
    EXPECT_EQ(result.waiting, 4u);
    ASSERT_TRUE(WaitForDeliveryQueue(10000));
    std::vector<std::pair<std::string, std::vector<std::string>>> envelopes;
    for (const ForwardFile& f : server_->TakeForwardFiles())
        envelopes.emplace_back(f.sender, f.recipients);
    // The comparison is of vectors, so the order in which the server returns the files must also
    // match.
    EXPECT_EQ(envelopes,
              (std::vector<std::pair<std::string, std::vector<std::string>>>{
                  {"bounce-a@x", {"a@x", "b@x"}}, {"list-errors@x", {"c@x"}}, {"<>", {"d@x"}}}));
}

// Each recipient's own fields ride in the forward file beside it, also across a recipient
// left out and across envelopes; fields or values that could add a header line or leave
// the link are not used at all (logged), and the message still goes out.
TEST_F(LocalHandOff, PersonalFieldsGoWithTheirRecipientOrNotAtAll) {
    // Values line up with recipients by index: "bad" belongs to the refused "<>" and must not
    // shift tC onto another recipient. This holds even though c@x travels in an envelope of its
    // own.
    PersonalFields personal{{"List-Unsubscribe: <https://l.org/u/{personal}>"},
                            {"tA", "bad", "tC", ""}};
    DeliveryResult result =
        DeliverToEnvelopes("list-errors@x", dir_ / "message.txt", {"a@x", "<>", "c@x", "d@x"},
                           {"", "", "bounce-c@x", ""}, 1, identity_, {}, personal);
    // Only the "<>" recipient is dropped, so three wait.
    EXPECT_EQ(result.waiting, 3u);
    ASSERT_TRUE(WaitForDeliveryQueue(10000));
    std::map<std::string, std::string> received;
    for (const ForwardFile& f : server_->TakeForwardFiles())
        for (size_t i = 0; i < f.recipients.size(); ++i)
            received[f.recipients[i]] = f.MessageFor(i);
    EXPECT_EQ(received["a@x"],
              std::string("List-Unsubscribe: <https://l.org/u/tA>\r\n") + kMessage);
    EXPECT_EQ(received["c@x"],
              std::string("List-Unsubscribe: <https://l.org/u/tC>\r\n") + kMessage);
    EXPECT_EQ(received["d@x"], kMessage) << "an empty value: no fields";

    // The hostile cases are: a CR LF in a value, a ">" that would close the link, a CR LF in the
    // template, a template without a colon, and more values than recipients. In every case no
    // block is written and the message still goes out unchanged.
    for (const PersonalFields& hostile :
         {PersonalFields{{"X: <{personal}>"}, {"ok\r\nBcc: victim@x"}},
          PersonalFields{{"X: <{personal}>"}, {"a>, <https://evil.example/"}},
          PersonalFields{{"X: y\r\nBcc: victim@x"}, {"ok"}},
          PersonalFields{{"No colon here"}, {"ok"}},
          PersonalFields{{"X: <{personal}>"}, {"one", "too many"}}}) {
        DeliveryResult sent = DeliverToEnvelopes("list-errors@x", dir_ / "message.txt", {"a@x"}, {},
                                                 1, identity_, {}, hostile);
        EXPECT_EQ(sent.waiting, 1u);
        ASSERT_TRUE(WaitForDeliveryQueue(10000));
        std::vector<ForwardFile> files = server_->TakeForwardFiles();
        ASSERT_EQ(files.size(), 1u);
        // Streaming the first value shows which case failed.
        EXPECT_TRUE(files[0].blocks.empty()) << hostile.values[0];
        EXPECT_EQ(files[0].message, kMessage);
    }
}

// An empty recipient list queues nothing, writes no file and sends no pulse.
TEST_F(LocalHandOff, NoReceiversNoFile) {
    uint64_t pulsesBefore = server_->ForwardPulses();
    DeliveryResult result = DeliverToSet("s@x", dir_ / "message.txt", {}, 1, identity_);
    EXPECT_EQ(result.waiting, 0u);
    EXPECT_EQ(result.failures, 0u);
    ASSERT_TRUE(WaitForDeliveryQueue(10000));
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    EXPECT_EQ(server_->ForwardPulses(), pulsesBefore);
}

TEST_F(LocalHandOff, AMessageThatCannotBeQueuedIsNotTakenAndNothingIsSent) {
    DeliveryResult result = DeliverToSet("s@x", dir_ / "missing.txt", {"a@x"}, 1, identity_);
    EXPECT_FALSE(result.taken);  // the caller keeps its source
    EXPECT_EQ(result.delivered, 0u);
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    // A refused message leaves no entry behind in the queue folder.
    EXPECT_EQ(test::FilesUnder(dir_ / "queue"), std::vector<std::string>{});
}

// The forward folder is removed, so the write fails. The entry stays queued with both recipients,
// one try counted, the problem recorded and a later next try.
TEST_F(LocalHandOff, AForwardFileThatCannotBeWrittenLeavesTheRecipientsWaiting) {
    std::filesystem::remove_all(server_->ForwardDirectory());
    DeliveryResult result = DeliverToSet("s@x", dir_ / "message.txt", {"a@x", "b@x"}, 1, identity_);
    EXPECT_TRUE(result.taken);
    EXPECT_EQ(result.failures, 0u);
    EXPECT_EQ(result.waiting, 2u);
    ASSERT_TRUE(WaitForDeliveryQueue(10000));
    std::vector<QueueEntrySummary> queue = ReadDeliveryQueue(dir_ / "queue/");
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].waiting, 2u);
    EXPECT_EQ(queue[0].tries, 1u);
    // "orward file" matches the problem text whether it starts with a capital F or not.
    EXPECT_NE(queue[0].lastProblem.find("orward file"), std::string::npos) << queue[0].lastProblem;
    EXPECT_GT(queue[0].nextTry, queue[0].created);
}

// A source that gives some bytes, then fails as a disk would.
class FailingSource : public ByteSource {
  public:
    // The first read gives at most `size` bytes of before_. Any rest is never given, because every
    // later read fails with EIO and returns -1.
    explicit FailingSource(std::string before) : before_(std::move(before)) {}
    long ReadSome(char* buffer, size_t size) override {
        if (given_) {
            errno = EIO;
            return -1;
        }
        given_ = true;
        size_t n = std::min(size, before_.size());
        std::copy(before_.begin(), before_.begin() + n, buffer);
        return static_cast<long>(n);
    }

  private:
    std::string before_;
    bool given_ = false;
};

// WriteForwardFile is called directly with the failing source. After the read error, nothing is
// left in the forward folder: no .fwd file and no partial one.
TEST_F(LocalHandOff, AMessageWhoseReadFailsIsNeverRenamedToFwd) {
    FailingSource source("Subject: half\r\n\r\nThe first part only");
    ForwardOutcome outcome = WriteForwardFile(ForwardDirectory(), "s@x", {"a@x", "b@x"}, source);
    EXPECT_FALSE(outcome.handedOver);
    EXPECT_NE(outcome.problem.find("could not be read"), std::string::npos) << outcome.problem;
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    // The message waits in the queue; a part-written file would only fill the disk.
    EXPECT_EQ(test::FilesUnder(server_->ForwardDirectory()), std::vector<std::string>{});
}

// 7 addresses at 3 per batch give batches of 3, 3 and 1. A limit of 0 gives one address per batch,
// so 7 batches. An empty list gives none. A limit of 500 is capped at kMaxBatchLimit.
TEST(HandOffBatches, CutInOrderAtTheLimitAndOneEachAtZero) {
    std::vector<std::string> recipients;
    for (int i = 1; i <= 7; ++i) recipients.push_back("r" + std::to_string(i) + "@x");
    std::vector<AddressBatch> batches = CutBatches(recipients, 3);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0], (AddressBatch{"r1@x", "r2@x", "r3@x"}));
    EXPECT_EQ(batches[2], (AddressBatch{"r7@x"}));
    EXPECT_EQ(CutBatches(recipients, 0).size(), 7u);
    EXPECT_TRUE(CutBatches({}, 50).empty());
    test::UseBatchLimit(500);
    EXPECT_EQ(BatchLimit(), kMaxBatchLimit);
    // A plain TEST has no TearDown, so the default limit is put back here.
    test::UseBatchLimit(kDefaultBatchLimit);
}

// NextMessage keeps returning the same path until DeleteMessage is called. note.txt is skipped,
// and a message stored meanwhile comes after the older ones. An empty string means nothing is
// waiting, including for a list that does not exist.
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
    // Each message is deleted in the loop's step part, so the next call moves on. The loop ends
    // when an empty path comes back.
    for (std::string path; !(path = mailbox->NextMessage(identity_)).empty();
         mailbox->DeleteMessage(identity_)) {
        ASSERT_TRUE(ReadWholeFile(path, content));
        order.push_back(content);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"two", "three"}));
    EXPECT_TRUE(server_->WaitingMessages("mylist").empty());
    // A delete with nothing pending must neither fail nor remove anything.
    mailbox->DeleteMessage(identity_);  // nothing pending: harmless
    auto missing = OpenMailbox("nolist");
    EXPECT_EQ(missing->NextMessage(identity_), "");
}

TEST_F(LocalHandOff, DomainDirectories) {
    // With a domain, mailboxes move under MailRoot/example.org, while the forward folder stays at
    // MailRoot/forward.
    test::UseLocalDelivery(dir_ / "MailRoot/", "example.org");
    EXPECT_EQ(MailboxRoot(), dir_ / "MailRoot/example.org\\");
    EXPECT_EQ(ForwardDirectory(), dir_ / "MailRoot/forward\\");
    CompanionServer domainServer(dir_ / "MailRoot", "example.org");
    domainServer.StoreMessage("list", "x", false);
    auto mailbox = OpenMailbox("list");
    EXPECT_FALSE(mailbox->NextMessage(identity_).empty());
}

// Stems are eight base-36 characters: digits first, then capital letters. Calls 0 to 9 give 0 to
// 9, the eleventh gives A, and the loop uses up B to Z. The 37th call, value 36, carries to
// "00000010".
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
    test::WriteFile(dir / "00000000.tmp", "taken");
    // After a reset the counter would give 00000000 again, but that file already exists.
    // UniqueFileName therefore moves on to 00000001.
    EXPECT_EQ(UniqueFileName(dir.Path() + "/", ".tmp"), dir / "00000001.tmp");
}

}  // namespace
}  // namespace vorna
