// The delivery journal and queue: what a journal records survives a cut-off write, a
// restart resumes exactly the recipients not yet handed over, temporary failures wait on a
// growing schedule, and an entry too old is given up with its recipients named.
#include "delivery/delivery_queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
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

// A recipient's own envelope sender stands beside it; the others keep the message's.
TEST(DeliveryJournal, RecipientsWithSendersOfTheirOwnReadBack) {
    JournalHead head = Head(3);
    head.senders = {"", "bounce+1@example.org", "<>"};
    std::string problem;
    std::optional<JournalState> state = ParseJournal(JournalHeadText(head), nullptr, &problem);
    ASSERT_TRUE(state) << problem;
    EXPECT_EQ(state->head.recipients, head.recipients);
    EXPECT_EQ(state->head.SenderOf(0), "owner-tech@example.org");
    EXPECT_EQ(state->head.SenderOf(1), "bounce+1@example.org");
    EXPECT_EQ(state->head.SenderOf(2), "");  // the null sender
    EXPECT_EQ(ParseJournal(JournalHeadText(Head(3)), nullptr, &problem)->head.senders.size(), 0u);
}

// Each recipient's own header fields stand after the recipients; a journal written before
// them (no "personal" section) reads as it always did.
TEST(DeliveryJournal, PersonalFieldsReadBackAndOldJournalsHaveNone) {
    JournalHead head = Head(3);
    head.personalFields = {"List-Unsubscribe: <https://l.org/unsubscribe/{personal}>",
                           "List-Unsubscribe-Post: List-Unsubscribe=One-Click"};
    head.personalValues = {"AAAA-_x", "", "BBBB"};
    std::string text = JournalHeadText(head) + DoneLine({1});
    std::string problem;
    std::optional<JournalState> state = ParseJournal(text, nullptr, &problem);
    ASSERT_TRUE(state) << problem;
    EXPECT_EQ(state->head.recipients, head.recipients);
    EXPECT_EQ(state->head.personalFields, head.personalFields);
    EXPECT_EQ(state->head.personalValues, head.personalValues);
    EXPECT_EQ(state->WaitingIndices(), (std::vector<size_t>{0, 2}));

    state = ParseJournal(JournalHeadText(Head(3)), nullptr, &problem);
    ASSERT_TRUE(state) << problem;
    EXPECT_TRUE(state->head.personalFields.empty());
    EXPECT_TRUE(state->head.personalValues.empty());

    // A section cut short, or announcing more fields than it holds, is a broken head.
    std::string whole = JournalHeadText(head);
    std::string fewerValues = whole;
    fewerValues.erase(fewerValues.find("BBBB\n"), 5);
    std::string moreFields = whole;
    moreFields.replace(moreFields.find("personal 2"), 10, "personal 5");
    for (const std::string& broken : {fewerValues, moreFields}) {
        EXPECT_FALSE(ParseJournal(broken, nullptr, &problem)) << broken;
        EXPECT_FALSE(problem.empty());
    }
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
    // The list's mailbox directory in the mail store.
    std::string Mailbox() {
        std::filesystem::create_directories(dir_ / "MailRoot/tech");
        return dir_ / "MailRoot/tech";
    }
    std::string Plant(const JournalHead& head) {
        std::string problem;
        std::optional<DeliveryJournal> journal =
            DeliveryJournal::Create(dir_ / "queue", dir_ / "message.txt", head, {}, problem);
        EXPECT_TRUE(journal) << problem;
        return journal ? journal->Stem() : std::string();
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
    const std::string source = Mailbox() + "/00000001.MSG";
    test::WriteFile(source, "the list's copy");
    std::string forward = server_->ForwardDirectory();
    std::filesystem::rename(forward, forward + ".away");
    StartDeliveryQueue(context_.get(), identity_);
    DeliveryResult result = DeliverToSet("owner@example.org", dir_ / "message.txt",
                                         {"a@x", "b@x", "c@x"}, 1, identity_, source);
    EXPECT_TRUE(result.taken);
    EXPECT_EQ(result.waiting, 3u);
    EXPECT_FALSE(test::Exists(source));  // the queue holds it now
    ASSERT_TRUE(WaitForDeliveryQueue(10000));
    EXPECT_NE(Log().find("3 recipient(s) of queued message"), std::string::npos) << Log();
    StopDeliveryQueue();

    std::filesystem::rename(forward + ".away", forward);
    StartDeliveryQueue(context_.get(), identity_);
    ASSERT_TRUE(QueueDrains());
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
    EXPECT_EQ(test::FilesUnder(dir_ / "queue"), std::vector<std::string>{});
}

// A crash after the first batch: the journal says which recipients are done. The restart
// hands over only the others, and deletes the source that the crash left behind.
TEST_F(QueueRuns, ARestartSendsOnlyWhatWasNotHandedOver) {
    JournalHead head;
    head.sender = "owner@example.org";
    head.logName = "tech    ";
    head.created = std::time(nullptr);
    head.source = Mailbox() + "/00000002.MSG";
    head.recipients = {"a@x", "b@x", "c@x", "d@x", "e@x"};
    test::WriteFile(head.source, "still in the mailbox");
    std::string problem;
    std::optional<DeliveryJournal> journal =
        DeliveryJournal::Create(dir_ / "queue", dir_ / "message.txt", head, {}, problem);
    ASSERT_TRUE(journal) << problem;
    ASSERT_TRUE(journal->RecordDone({0, 1}));
    journal.reset();  // the crash

    test::WriteFile(dir_ / "queue/0000000Z.new", "a draft the crash cut short");
    StartDeliveryQueue(context_.get(), identity_);
    EXPECT_FALSE(test::Exists(Mailbox() + "/00000002.MSG"));
    EXPECT_FALSE(test::Exists(dir_ / "queue/0000000Z.new"));
    ASSERT_TRUE(QueueDrains());
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"c@x", "d@x", "e@x"}));
}

// An entry with each recipient's own header fields, resumed after a crash: the recipients
// not yet handed over get forward files with a block each, their own value in it, and a
// signature over it that dkimpy verifies; nobody gets another's.
TEST_F(QueueRuns, PersonalFieldsOfAResumedEntryGoOutSignedPerRecipient) {
    test::WriteFile(dir_ / "message.txt",
                    "From: owner@example.org\r\nTo: tech@example.org\r\nSubject: hi\r\n"
                    "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@example.org>\r\n"
                    "\r\nBody\r\n");
    ASSERT_EQ(test::RunProgram({"/bin/sh", "-c", "openssl genrsa -out \"$0\" 2048 2>/dev/null",
                                dir_ / "dkim.key"},
                               {}),
              std::optional<int>(0));
    GlobalSettings before = *CurrentSettings();
    EditSettings([&](GlobalSettings& s) {
        s.mailDomain = "example.org";
        s.dkimKeys = {{"example.org", "sel", dir_ / "dkim.key"}};
    });
    struct Restore {
        GlobalSettings settings;
        ~Restore() {
            EditSettings([this](GlobalSettings& s) {
                s.mailDomain = settings.mailDomain;
                s.dkimKeys = settings.dkimKeys;
            });
        }
    } restore{before};
    JournalHead head;
    head.sender = "owner@example.org";
    head.logName = "tech    ";
    head.created = std::time(nullptr);
    head.recipients = {"a@x", "b@x", "c@x", "d@x"};
    head.personalFields = {"List-Unsubscribe: <https://l.org/unsubscribe/{personal}>",
                           "List-Unsubscribe-Post: List-Unsubscribe=One-Click"};
    head.personalValues = {"tokA", "tokB", "tokC", "tokD"};
    std::string problem;
    std::optional<DeliveryJournal> journal =
        DeliveryJournal::Create(dir_ / "queue", dir_ / "message.txt", head, {}, problem);
    ASSERT_TRUE(journal) << problem;
    ASSERT_TRUE(journal->RecordDone({0}));
    journal.reset();  // the crash

    StartDeliveryQueue(context_.get(), identity_);
    ASSERT_TRUE(QueueDrains()) << Log();
    std::map<std::string, std::string> received;
    for (const test::ForwardFile& f : server_->TakeForwardFiles()) {
        ASSERT_EQ(f.blocks.size(), f.recipients.size()) << "a block per recipient";
        for (size_t i = 0; i < f.recipients.size(); ++i)
            received[f.recipients[i]] = f.MessageFor(i);
    }
    ASSERT_EQ(received.size(), 3u) << "a@x was handed over before the crash";
    std::string record = "v=DKIM1; k=rsa; p=" + [&] {
        std::string pem;
        EXPECT_EQ(test::RunProgram({"/bin/sh", "-c",
                                    "openssl rsa -in \"$0\" -pubout -outform DER 2>/dev/null | "
                                    "base64 -w0",
                                    dir_ / "dkim.key"},
                                   {}, std::chrono::seconds(20), &pem),
                  std::optional<int>(0));
        return pem;
    }();
    for (const auto& [recipient, message] : received) {
        std::string own = "tok" + std::string(1, static_cast<char>(std::toupper(recipient[0])));
        EXPECT_NE(message.find("List-Unsubscribe: <https://l.org/unsubscribe/" + own + ">\r\n"),
                  std::string::npos)
            << message;
        EXPECT_EQ(message.find("tok", message.find("tok") + 1), std::string::npos)
            << "one value only: " << message;
        EXPECT_EQ(message.rfind("DKIM-Signature: ", 0), 0u) << message;
        test::WriteFile(dir_ / "check.eml", message);
        std::string output;
        EXPECT_EQ(test::RunProgram({"/usr/bin/python3", "-c",
                                    "import dkim, sys\n"
                                    "m = open(sys.argv[1], 'rb').read()\n"
                                    "r = sys.argv[2].encode()\n"
                                    "ok = dkim.verify(m, dnsfunc=lambda name, timeout=5: r)\n"
                                    "sys.exit(0 if ok else 1)",
                                    dir_ / "check.eml", record},
                                   {}, std::chrono::seconds(20), &output),
                  std::optional<int>(0))
            << recipient << ": " << output << message;
    }
}

TEST_F(QueueRuns, AnEntryOlderThanTheLifetimeIsGivenUpNamingItsRecipients) {
    test::UseQueueDirectory(dir_ / "queue/", 2);
    std::filesystem::remove_all(server_->ForwardDirectory());
    JournalHead head;
    head.sender = "owner@example.org";
    head.logName = "tech    ";
    head.created = std::time(nullptr) - 3 * 86400;
    for (int i = 0; i < 100; ++i)
        head.recipients.push_back("recipient-number-" + std::to_string(i) + "@example.org");
    std::string problem;
    ASSERT_TRUE(DeliveryJournal::Create(dir_ / "queue", dir_ / "message.txt", head, {}, problem))
        << problem;
    StartDeliveryQueue(context_.get(), identity_);
    ASSERT_TRUE(QueueDrains());
    std::string log = Log();
    EXPECT_NE(log.find("given up after 2 day(s); 100 recipient(s) never reached"),
              std::string::npos)
        << log;
    // Every one of them is named, over lines that each fit the log's line limit.
    EXPECT_NE(log.find("Not reached: recipient-number-0@example.org, "
                       "recipient-number-1@example.org"),
              std::string::npos)
        << log;
    std::set<std::string> named;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find("Not reached: ");
        if (at == std::string::npos) continue;
        EXPECT_LE(line.size(), kLogPipeLineLimit) << line;
        std::istringstream names(line.substr(at + 13));
        for (std::string name; std::getline(names, name, ',');)
            named.insert(name.substr(name.find_first_not_of(' ')));
    }
    EXPECT_EQ(named.size(), 100u) << log;
    for (const std::string& r : head.recipients) EXPECT_TRUE(named.count(r)) << r;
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

// A journal's source line deletes a file: only one that lies in a mailbox. Anything else
// sets the journal aside, and the file it names stays.
struct PlantedSource {
    const char* label;
    std::string source;  // relative to the test directory
};
void PrintTo(const PlantedSource& c, std::ostream* os) {
    *os << c.label;
}

class QueueSources : public QueueRuns, public ::testing::WithParamInterface<PlantedSource> {};

TEST_P(QueueSources, OutsideTheMailboxSetsTheJournalAsideAndDeletesNothing) {
    test::WriteFile(dir_ / "VORNA.TNI", "[$SYS]\r\n");
    Mailbox();
    JournalHead head;
    head.sender = "owner@example.org";
    head.logName = "tech    ";
    head.created = std::time(nullptr);
    head.source = dir_ / GetParam().source;
    head.recipients = {"a@x"};
    std::string stem = Plant(head);
    StartDeliveryQueue(context_.get(), identity_);
    ASSERT_TRUE(QueueDrains());
    EXPECT_TRUE(test::Exists(dir_ / "VORNA.TNI"));
    EXPECT_EQ(test::ReadFile(dir_ / "VORNA.TNI"), "[$SYS]\r\n");
    EXPECT_TRUE(test::Exists(dir_ / ("queue/" + stem + ".bad")));
    EXPECT_TRUE(Delivered().empty());
    EXPECT_NE(Log().find("names a source outside every mailbox; nothing is deleted"),
              std::string::npos)
        << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueSources,
    ::testing::Values(PlantedSource{"up out of the mailbox", "MailRoot/tech/../../VORNA.TNI"},
                      PlantedSource{"the configuration itself", "VORNA.TNI"},
                      PlantedSource{"directly in the mail root", "MailRoot/00000001.MSG"},
                      PlantedSource{"a dot directory", "MailRoot/./00000001.MSG"},
                      PlantedSource{"no message file", "MailRoot/tech/VORNA.TNI"},
                      PlantedSource{"two levels down", "MailRoot/tech/sub/00000001.MSG"}));

// Mail that arrives just after a failed try (within the nudge floor) is not forgotten:
// the entry is tried once the floor has passed, not an hour or a minute later. Waits are
// measured on the monotonic clock, so the wall clock set back a day meanwhile changes
// nothing.
struct NudgeCase {
    const char* label;
    int64_t setBackSeconds;
};
void PrintTo(const NudgeCase& c, std::ostream* os) {
    *os << c.label;
}

class QueueNudges : public QueueRuns, public ::testing::WithParamInterface<NudgeCase> {};

TEST_P(QueueNudges, RightAfterAFailedTryBringTheEntryForwardOnceTheFloorHasPassed) {
    std::string forward = server_->ForwardDirectory();
    std::filesystem::rename(forward, forward + ".away");
    DeliveryResult result =
        DeliverToSet("owner@example.org", dir_ / "message.txt", {"a@x", "b@x"}, 1, identity_);
    EXPECT_EQ(result.waiting, 2u);
    StartDeliveryQueue(context_.get(), identity_);  // the entry made before it goes first
    // The workers try it and fail: the last try is now.
    for (int i = 0; i < 200 && test::CountText(dir_ / "VORNA.LOG", "wait (") < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FlushLogFiles();
    }
    // At least one try failed (on a busy machine a second may have come already).
    ASSERT_GE(test::CountText(dir_ / "VORNA.LOG", "wait ("), 1) << Log();
    if (GetParam().setBackSeconds != 0) {
        int64_t setBack = std::time(nullptr) - GetParam().setBackSeconds;
        SetDeliveryQueueWallClock([setBack] { return setBack; });
    }
    std::filesystem::rename(forward + ".away", forward);
    NudgeDeliveryQueue();
    bool drained = QueueDrains();
    SetDeliveryQueueWallClock({});
    ASSERT_TRUE(drained) << Log();
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"a@x", "b@x"}));
}

INSTANTIATE_TEST_SUITE_P(Clocks, QueueNudges,
                         ::testing::Values(NudgeCase{"the clock left alone", 0},
                                           NudgeCase{"the clock set back a day", 86400}));

// A digest's owed record is a source the queue may claim. A crash after the entry was
// made but before the record went: the start deletes it before any list is loaded, so the
// digest is not announced, and sent, a second time.
TEST_F(QueueRuns, AnOwedDigestRecordLeftByACrashIsClaimedAtStart) {
    AllowClaimedSources(dir_ / "archives", ".owed");
    std::filesystem::create_directories(dir_ / "archives/arch");
    JournalHead head;
    head.sender = "errors@example.org";
    head.logName = "arch    ";
    head.created = std::time(nullptr);
    head.source = dir_ / "archives/arch/.20261208.arc.owed";
    head.recipients = {"dora@x", "dan@x"};
    test::WriteFile(head.source, "archives/arch/20261208.arc\r\n");
    (void)Plant(head);
    StartDeliveryQueue(context_.get(), identity_);
    EXPECT_FALSE(test::Exists(head.source));
    ASSERT_TRUE(QueueDrains()) << Log();
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"dan@x", "dora@x"}));
}

// A journal written before the clock went back a day: its next try lies a day ahead. Read
// by a running queue (not its first pass), it is due now, not tomorrow.
TEST_F(QueueRuns, ANextTryFurtherAheadThanTheLongestStepIsDueNow) {
    JournalHead head;
    head.sender = "owner@example.org";
    head.logName = "tech    ";
    head.created = std::time(nullptr);
    head.recipients = {"first@x"};
    (void)Plant(head);
    StartDeliveryQueue(context_.get(), identity_);
    ASSERT_TRUE(QueueDrains()) << Log();  // the first pass is over
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"first@x"}));
    head.recipients = {"a@x"};
    std::string problem;
    std::optional<DeliveryJournal> journal =
        DeliveryJournal::Create(dir_ / "queue", dir_ / "message.txt", head, {}, problem);
    ASSERT_TRUE(journal) << problem;
    int64_t now = std::time(nullptr);
    ASSERT_TRUE(journal->RecordTry(JournalTry{now + 86400 - 60, now + 86400, "refused"}));
    journal.reset();
    NudgeDeliveryQueue();
    ASSERT_TRUE(QueueDrains()) << Log();
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"a@x"}));
}

// The call returns once the entry is safe, and one worker takes the batches of the entries
// in work in turn: a one-line message handed over just after a large one goes out within
// the first units of the large one, not after its last.
TEST_F(QueueRuns, ASmallMessageGoesOutWhileALargeOneIsStillBeingSent) {
    EditSettings([](GlobalSettings& s) { s.deliveryWorkers = 1; });
    test::UseBatchLimit(1);
    StartDeliveryQueue(context_.get(), identity_);
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back("m" + std::to_string(i) + "@x");
    DeliveryResult big =
        DeliverToSet("owner@example.org", dir_ / "message.txt", many, 1, identity_);
    DeliveryResult small =
        DeliverToSet("owner@example.org", dir_ / "message.txt", {"small@x"}, 1, identity_);
    EXPECT_EQ(big.waiting, 3000u);
    EXPECT_EQ(small.waiting, 1u);
    ASSERT_TRUE(WaitForDeliveryQueue(60000)) << Log();
    std::vector<test::ForwardFile> files = server_->TakeForwardFiles();  // in the order made
    ASSERT_EQ(files.size(), 3001u);
    auto at = std::find_if(files.begin(), files.end(), [](const test::ForwardFile& f) {
        return f.recipients == std::vector<std::string>{"small@x"};
    });
    ASSERT_NE(at, files.end());
    EXPECT_LE(static_cast<size_t>(at - files.begin()), 2 * kLocalBatchesFlushedTogether);
    EditSettings([](GlobalSettings& s) { s.deliveryWorkers = kDefaultDeliveryWorkers; });
}

// Only regular files are read from the queue: a FIFO named as a journal or as a message
// copy hangs neither the start nor "vornactl queue".
TEST_F(QueueRuns, AFifoInTheQueueHangsNothing) {
    std::filesystem::create_directories(dir_ / "queue");
    ASSERT_EQ(mkfifo((dir_ / "queue/ZZZZZZZ7.jnl").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir_ / "queue/ZZZZZZZ8.msg").c_str(), 0600), 0);
    JournalHead head;
    head.sender = "owner@example.org";
    head.logName = "tech    ";
    head.created = std::time(nullptr);
    head.recipients = {"a@x"};
    test::WriteFile(dir_ / "queue/ZZZZZZZ8.jnl", JournalHeadText(head));
    std::string ok = Plant(head);  // a sound entry beside them still goes out

    std::vector<QueueEntrySummary> shown = ReadDeliveryQueue(dir_ / "queue/");
    std::set<std::string> stems;
    for (const QueueEntrySummary& e : shown) stems.insert(e.stem);
    EXPECT_EQ(stems, (std::set<std::string>{"ZZZZZZZ8", ok}));
    StartDeliveryQueue(context_.get(), identity_);
    ASSERT_TRUE(QueueDrains()) << Log();
    EXPECT_TRUE(test::Exists(dir_ / "queue/ZZZZZZZ8.bad")) << Log();
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"a@x"}));
    EXPECT_TRUE(test::Exists(dir_ / "queue/ZZZZZZZ7.jnl"));
}

}  // namespace
}  // namespace vorna
