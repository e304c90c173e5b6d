// The delivery journal and queue: what a journal records survives a cut-off write, a
// restart resumes exactly the recipients not yet handed over, temporary failures wait on a
// growing schedule, and an entry too old is given up with its recipients named.
#include "delivery/delivery_queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "delivery/delivery_journal.h"
#include "delivery/hand_off.h"
#include "support/companion_server.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

JournalHead Head(size_t recipients) {
    JournalHead head;
    head.sender = "owner-tech@example.org";
    head.logName = "tech    ";
    head.logDetail = 2;
    head.created = 1700000000;
    head.source = "C:\\MailRoot\\tech\\00000001.MSG";
    for (size_t i = 0; i < recipients; ++i)
        head.recipients.push_back("m" + std::to_string(i) + "@example.org");
    return head;
}

TEST(DeliveryJournal, WhatIsAppendedReadsBackAndACutOffLastLineCountsForNothing) {
    std::string text = JournalHeadText(Head(5)) + DoneLine({0, 1}) + "claimed\n" +
                       TryLine({1700000100, 1700000160, "451 try later"}) + DoneLine({3}) +
                       "done 2";  // a crash in the middle of this append
    size_t whole = 0;
    std::string problem;
    std::optional<JournalState> state = ParseJournal(text, &whole, &problem);
    ASSERT_TRUE(state) << problem;
    EXPECT_EQ(whole, text.size() - 6);
    EXPECT_EQ(state->head.sender, "owner-tech@example.org");
    EXPECT_EQ(state->head.logName, "tech    ");
    EXPECT_EQ(state->head.logDetail, 2);
    EXPECT_EQ(state->head.created, 1700000000);
    EXPECT_EQ(state->head.source, "C:\\MailRoot\\tech\\00000001.MSG");
    EXPECT_EQ(state->head.recipients, Head(5).recipients);
    EXPECT_TRUE(state->sourceClaimed);
    EXPECT_EQ(state->WaitingIndices(), (std::vector<size_t>{2, 4}));
    ASSERT_EQ(state->tries.size(), 1u);
    EXPECT_EQ(state->tries[0].next, 1700000160);
    EXPECT_EQ(state->tries[0].problem, "451 try later");
}

struct DoneCase {
    std::vector<size_t> indices;
    std::string line;
};
void PrintTo(const DoneCase& c, std::ostream* os) {
    *os << c.line;
}
class DoneLines : public ::testing::TestWithParam<DoneCase> {};

TEST_P(DoneLines, PositionsBecomeRangesAndBack) {
    EXPECT_EQ(DoneLine(GetParam().indices), GetParam().line);
    std::optional<JournalState> state =
        ParseJournal(JournalHeadText(Head(60)) + GetParam().line, nullptr, nullptr);
    ASSERT_TRUE(state);
    for (size_t i : GetParam().indices) EXPECT_TRUE(state->done[i]) << i;
    EXPECT_EQ(state->Waiting(),
              60 - std::set<size_t>(GetParam().indices.begin(), GetParam().indices.end()).size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DoneLines,
                         ::testing::Values(DoneCase{{0, 1, 2, 3}, "done 0-3\n"},
                                           DoneCase{{7}, "done 7\n"},
                                           DoneCase{{5, 3, 4, 9, 11, 10}, "done 3-5,9-11\n"},
                                           DoneCase{{2, 2, 3}, "done 2-3\n"},
                                           DoneCase{{0, 59}, "done 0,59\n"}));

TEST(DeliveryJournal, DamagedLinesMarkNobodyAndABrokenHeadIsRefused) {
    std::string head = JournalHeadText(Head(3));
    std::optional<JournalState> state = ParseJournal(
        head + "done 1-7\ndone x\ndone 2-1\nnonsense\ntry 5\ndone 2\n", nullptr, nullptr);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->WaitingIndices(), (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(state->tries.empty());

    std::string noBegin = head.substr(0, head.size() - 6);
    std::string shortList = head;
    shortList.replace(shortList.find("recipients 3"), 12, "recipients 4");
    for (const std::string& broken :
         {std::string("hello\n"), noBegin, shortList, std::string(head).replace(0, 5, "Xorna")}) {
        std::string problem;
        EXPECT_FALSE(ParseJournal(broken, nullptr, &problem)) << broken;
        EXPECT_FALSE(problem.empty());
    }
}

TEST(DeliveryJournal, RetriesWaitLongerEachTimeThenHourly) {
    std::vector<int64_t> delays;
    for (size_t tries = 1; tries <= 8; ++tries) delays.push_back(RetryDelaySeconds(tries));
    EXPECT_EQ(delays, (std::vector<int64_t>{60, 120, 300, 600, 1800, 3600, 3600, 3600}));
}

TEST(DeliveryJournal, OnDiskACutOffAppendIsRepairedBeforeTheNextOne) {
    test::TempDir dir;
    test::WriteFile(dir / "post.msg", "Subject: x\r\n\r\nbody\r\n");
    std::string made;
    std::string problem;
    std::optional<DeliveryJournal> journal = DeliveryJournal::Create(
        dir / "queue", dir / "post.msg", Head(4), [&](const std::string& s) { made = s; }, problem);
    ASSERT_TRUE(journal) << problem;
    EXPECT_EQ(made, journal->Stem());
    EXPECT_EQ(test::ReadFile(PosixPath(journal->MessagePath())), "Subject: x\r\n\r\nbody\r\n");
    EXPECT_FALSE(test::Exists(dir / ("queue/" + journal->Stem() + ".new")));
    ASSERT_TRUE(journal->RecordDone({0}));
    std::string path = PosixPath(journal->JournalPath());
    std::string stem = journal->Stem();
    journal.reset();
    {
        FileHandle append = FileOpenAppend(path);
        ASSERT_TRUE(append.WriteString("done 1"));  // cut off by a crash
    }
    journal = DeliveryJournal::Open(dir / "queue", stem, problem);
    ASSERT_TRUE(journal) << problem;
    EXPECT_EQ(journal->State().WaitingIndices(), (std::vector<size_t>{1, 2, 3}));
    ASSERT_TRUE(journal->RecordDone({3}));
    std::optional<JournalState> reread = ParseJournal(test::ReadFile(path), nullptr, nullptr);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->WaitingIndices(), (std::vector<size_t>{1, 2}));
    journal->Remove();
    EXPECT_EQ(test::FilesUnder(dir / "queue"), std::vector<std::string>{});
}

// Local mode against the companion server stand-in, with the queue's own task.
class QueueRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        server_ = std::make_unique<test::CompanionServer>(dir_ / "MailRoot");
        test::UseLocalDelivery(dir_.Path() + "\\MailRoot\\");
        test::UseQueueDirectory(dir_ / "queue/");
        test::UseBatchLimit(2);
        test::WriteFile(dir_ / "message.txt", "Subject: hi\r\n\r\nBody\r\n");
        context_ = LogContextCreate();
        SetLogTargets(context_.get(), dir_ / "VORNA.LOG", 1);
        identity_ = LogIdentityCreate(context_.get(), "tech    ");
    }
    void TearDown() override {
        StopDeliveryQueue();
        SetLogTargets(context_.get(), "", 0);
        LogContextClose(context_);
        test::UseBatchLimit(kDefaultBatchLimit);
        test::UseQueueDirectory(kDefaultQueueDirectory);
        test::UseRemoteDelivery();
        unsetenv("VORNA_EVENTS");
    }
    std::vector<std::string> Delivered() {
        std::vector<std::string> all;
        for (const test::ForwardFile& f : server_->TakeForwardFiles())
            all.insert(all.end(), f.recipients.begin(), f.recipients.end());
        std::sort(all.begin(), all.end());
        return all;
    }
    std::string Log() {
        FlushLogFiles();
        return test::Exists(dir_ / "VORNA.LOG") ? test::ReadFile(dir_ / "VORNA.LOG") : "";
    }
    // Waits until the queue is empty (the task works in the background).
    bool QueueDrains() {
        for (int i = 0; i < 200; ++i) {
            if (ReadDeliveryQueue(dir_ / "queue/").empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    test::TempDir dir_;
    std::unique_ptr<test::CompanionServer> server_;
    LogContextPtr context_;
    LogIdentity identity_;
};

TEST_F(QueueRuns, AClaimedSourceGoesWhenTheEntryIsSafeAndAWaitingEntryResumesAtStart) {
    test::WriteFile(dir_ / "00000001.MSG", "the list's copy");
    std::string forward = server_->ForwardDirectory();
    std::filesystem::rename(forward, forward + ".away");
    DeliveryResult result =
        DeliverToSet("owner@example.org", dir_ / "message.txt", {"a@x", "b@x", "c@x"}, 1, identity_,
                     dir_ / "00000001.MSG");
    EXPECT_TRUE(result.taken);
    EXPECT_EQ(result.waiting, 3u);
    EXPECT_FALSE(test::Exists(dir_ / "00000001.MSG"));  // the queue holds it now
    EXPECT_NE(Log().find("3 recipient(s) of queued message"), std::string::npos) << Log();

    std::filesystem::rename(forward + ".away", forward);
    StartDeliveryQueue(context_.get(), identity_);
    ASSERT_TRUE(QueueDrains());
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
    EXPECT_EQ(test::FilesUnder(dir_ / "queue"), std::vector<std::string>{});
}

// Mail that arrives just after a failed try (within the nudge floor) is not forgotten:
// the entry is tried once the floor has passed, not an hour or a minute later.
TEST_F(QueueRuns, ANudgeRightAfterAFailedTryBringsTheEntryForwardOnceTheFloorHasPassed) {
    std::string forward = server_->ForwardDirectory();
    std::filesystem::rename(forward, forward + ".away");
    DeliveryResult result =
        DeliverToSet("owner@example.org", dir_ / "message.txt", {"a@x", "b@x"}, 1, identity_);
    EXPECT_EQ(result.waiting, 2u);
    StartDeliveryQueue(context_.get(), identity_);
    // The first pass resumes the entry and fails again: the last try is now.
    for (int i = 0; i < 200 && test::CountText(dir_ / "VORNA.LOG", "wait (") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FlushLogFiles();
    }
    ASSERT_EQ(test::CountText(dir_ / "VORNA.LOG", "wait ("), 2) << Log();
    std::filesystem::rename(forward + ".away", forward);
    NudgeDeliveryQueue();
    ASSERT_TRUE(QueueDrains()) << Log();
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"a@x", "b@x"}));
}

// A crash after the first batch: the journal says which recipients are done. The restart
// hands over only the others, and deletes the source that the crash left behind.
TEST_F(QueueRuns, ARestartSendsOnlyWhatWasNotHandedOver) {
    JournalHead head;
    head.sender = "owner@example.org";
    head.logName = "tech    ";
    head.created = std::time(nullptr);
    head.source = dir_ / "00000002.MSG";
    head.recipients = {"a@x", "b@x", "c@x", "d@x", "e@x"};
    test::WriteFile(dir_ / "00000002.MSG", "still in the mailbox");
    std::string problem;
    std::optional<DeliveryJournal> journal =
        DeliveryJournal::Create(dir_ / "queue", dir_ / "message.txt", head, {}, problem);
    ASSERT_TRUE(journal) << problem;
    ASSERT_TRUE(journal->RecordDone({0, 1}));
    journal.reset();  // the crash

    test::WriteFile(dir_ / "queue/0000000Z.new", "a draft the crash cut short");
    StartDeliveryQueue(context_.get(), identity_);
    EXPECT_FALSE(test::Exists(dir_ / "00000002.MSG"));
    EXPECT_FALSE(test::Exists(dir_ / "queue/0000000Z.new"));
    ASSERT_TRUE(QueueDrains());
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"c@x", "d@x", "e@x"}));
}

TEST_F(QueueRuns, AnEntryOlderThanTheLifetimeIsGivenUpNamingItsRecipients) {
    test::UseQueueDirectory(dir_ / "queue/", 2);
    std::filesystem::remove_all(server_->ForwardDirectory());
    JournalHead head;
    head.sender = "owner@example.org";
    head.logName = "tech    ";
    head.created = std::time(nullptr) - 3 * 86400;
    head.recipients = {"late@x", "later@x"};
    std::string problem;
    ASSERT_TRUE(DeliveryJournal::Create(dir_ / "queue", dir_ / "message.txt", head, {}, problem))
        << problem;
    StartDeliveryQueue(context_.get(), identity_);
    ASSERT_TRUE(QueueDrains());
    std::string log = Log();
    EXPECT_NE(log.find("given up after 2 day(s); 2 recipient(s) never reached"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Not reached: late@x, later@x"), std::string::npos) << log;
}

TEST_F(QueueRuns, AJournalThatCannotBeReadIsSetAsideNotDeleted) {
    std::filesystem::create_directories(dir_ / "queue");
    test::WriteFile(dir_ / "queue/00000005.jnl", "garbage\n");
    test::WriteFile(dir_ / "queue/00000005.msg", "somebody's only mail");
    StartDeliveryQueue(context_.get(), identity_);
    ASSERT_TRUE(QueueDrains());
    EXPECT_TRUE(test::Exists(dir_ / "queue/00000005.bad"));
    EXPECT_TRUE(test::Exists(dir_ / "queue/00000005.msg"));
    EXPECT_NE(Log().find("set aside"), std::string::npos) << Log();
}

}  // namespace
}  // namespace vorna
