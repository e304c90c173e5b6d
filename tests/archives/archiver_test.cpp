// The archive of a list over simulated days: the clock is injected and each day's check at
// 00:30 is run at will, so periods of days and months, restarts and failures take no time.
#include "archives/archiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archives/archive_schedule.h"
#include "platform/files.h"
#include "support/list_fixture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

class ArchiverTest : public test::ListFixture {
  protected:
    void SetUp() override {
        ListFixture::SetUp();
        MakeArchiver();
    }
    void TearDown() override {
        archiver_.reset();
        ListFixture::TearDown();
    }
    void MakeArchiver() {
        archiver_.reset();
        ArchiveOptions options;
        options.clock = [this] {
            std::lock_guard<std::mutex> hold(clockMutex_);
            return running_ ? running_() : now_;
        };
        options.logLanguage = [this] { return english_; };
        archiver_ = std::make_unique<Archiver>(options);
    }
    void SetDay(uint32_t year, uint32_t month, uint32_t day, uint32_t hour = 12) {
        now_ = DateTime{};
        now_.year = year;
        now_.month = month;
        now_.day = day;
        now_.hour = hour;
    }
    ArchiveRecord* Open(uint32_t interval, uint8_t unit) {
        return archiver_->Open(
            "tech", interval, unit,
            [this](const std::string& file, const std::string& owed) {
                rolled_.push_back(file);
                owed_.push_back(owed);
                if (settle_) FileDelete(owed);  // the digest is safe in the queue
            },
            list_.identity);
    }
    // Archives a message with the given subject and body.
    bool Archive(ArchiveRecord* record, const std::string& subject,
                 const std::string& body = "Body line.\r\n", const std::string& extra = "") {
        std::string path = dir_ / "message.tmp";
        test::WriteFile(path,
                        "Received: by somewhere\r\nFrom: ann@example.org\r\nTo: "
                        "tech@example.org\r\nSubject: " +
                            subject + "\r\nDate: 1 Dec 2026 10:00:00 +0000\r\n" + extra + "\r\n" +
                            body);
        return archiver_->ArchiveMessage(record, path);
    }
    // The check at 00:30 of each day after today up to and including the given day.
    void CheckThrough(uint32_t year, uint32_t month, uint32_t day) {
        int64_t last = DayNumber(year, month, day);
        while (DayNumber(now_.year, now_.month, now_.day) < last) {
            now_.day++;
            if (now_.day > DaysInMonth(now_.year, now_.month)) {
                now_.day = 1;
                if (++now_.month > 12) {
                    now_.month = 1;
                    ++now_.year;
                }
            }
            now_.hour = 0;
            now_.minute = 30;
            archiver_->RunCheck();
        }
    }
    std::string Collecting() { return test::ReadFile(dir_ / "archives/tech/arc.tmp"); }
    std::vector<std::string> ArchiveFiles() {
        std::vector<std::string> names;
        DirSearch search;
        if (search.First(dir_ / "archives/tech/*.arc", false, false)) {
            do names.push_back(search.Entry().name);
            while (search.Next());
        }
        return names;
    }

    DateTime now_;
    std::mutex clockMutex_;
    std::function<DateTime()> running_;  // a clock that moves, for the checker task
    std::unique_ptr<Archiver> archiver_;
    std::vector<std::string> rolled_;
    std::vector<std::string> owed_;  // the owed record given with each rollover
    bool settle_ = true;             // the handler deletes the record at once
};

const char* kReduced =
    "From: ann@example.org\r\nSubject: one\r\nDate: 1 Dec 2026 10:00:00 +0000\r\n"
    "\r\nBody line.\r\n";

TEST_F(ArchiverTest, SevenDaysFromTheFirstRollOverAtTheCheckOnTheEighth) {
    SetDay(2026, 12, 1, 10);
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    EXPECT_TRUE(test::Exists(dir_ / "archives/tech"));  // made when archiving is switched on
    ASSERT_TRUE(Archive(record, "one"));
    CheckThrough(2026, 12, 7);
    EXPECT_TRUE(ArchiveFiles().empty());
    CheckThrough(2026, 12, 8);
    ASSERT_EQ(ArchiveFiles(), std::vector<std::string>{"20261208.arc"});
    EXPECT_EQ(test::ReadFile(dir_ / "archives/tech/20261208.arc"), kReduced);
    EXPECT_EQ(rolled_, std::vector<std::string>{"archives/tech/20261208.arc"});
    EXPECT_EQ(Collecting(), "");  // a new, empty period
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 7);
    EXPECT_NE(Log().find("New archive file archives/tech/20261208.arc"), std::string::npos);
}

TEST_F(ArchiverTest, MonthlyPeriodsEndOnTheLastDayOfEachMonth) {
    SetDay(2027, 1, 20);
    ArchiveRecord* record = Open(1, kArchiveUnitMonths);
    const std::vector<std::string> ends = {"20270228", "20270331", "20270430", "20270531"};
    for (const std::string& end : ends) {
        ASSERT_TRUE(Archive(record, "post before " + end));
        uint32_t y = std::stoul(end.substr(0, 4)), m = std::stoul(end.substr(4, 2)),
                 d = std::stoul(end.substr(6, 2));
        // The day before the end nothing happens; on the last day the period ends.
        CheckThrough(y, m, d - 1);
        EXPECT_FALSE(test::Exists(dir_ / ("archives/tech/" + end + ".arc"))) << end;
        CheckThrough(y, m, d);
        EXPECT_TRUE(test::Exists(dir_ / ("archives/tech/" + end + ".arc"))) << end;
    }
    EXPECT_EQ(rolled_.size(), ends.size());
}

TEST_F(ArchiverTest, AnEmptyPeriodMakesNoArchiveFile) {
    SetDay(2026, 12, 1);
    ArchiveRecord* record = Open(2, kArchiveUnitDays);
    CheckThrough(2026, 12, 3);
    EXPECT_TRUE(ArchiveFiles().empty());
    EXPECT_TRUE(rolled_.empty());
    EXPECT_TRUE(test::Exists(dir_ / "archives/tech/arc.tmp"));  // the next period's
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 2);
}

TEST_F(ArchiverTest, TheSeparatorPrecedesEveryMessageButTheFirst) {
    SetDay(2026, 12, 1);
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    test::WriteFile(dir_ / "archives/separator", "----\r\n");
    ASSERT_TRUE(Archive(record, "one"));
    ASSERT_TRUE(Archive(record, "two"));
    ASSERT_TRUE(Archive(record, "three"));
    std::string two = std::string(kReduced).replace(std::string(kReduced).find("one"), 3, "two");
    std::string three =
        std::string(kReduced).replace(std::string(kReduced).find("one"), 3, "three");
    EXPECT_EQ(Collecting(), std::string(kReduced) + "----\r\n" + two + "----\r\n" + three);
}

TEST_F(ArchiverTest, TheReducedFormKeepsFromDateSubjectAndDecodesQuotedPrintable) {
    SetDay(2026, 12, 1);
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    ASSERT_TRUE(Archive(record, "qp", "a=3Db is soft=\r\nly joined   \r\n=E9t=C3=A9 x=zz =\r\n",
                        "Content-Transfer-Encoding: Quoted-Printable\r\n"
                        "X-Folded: one\r\n  two\r\n"));
    EXPECT_EQ(Collecting(),
              "From: ann@example.org\r\nSubject: qp\r\nDate: 1 Dec 2026 10:00:00 +0000\r\n\r\n"
              "a=b is softly joined\r\n\xE9t\xC3\xA9 x=zz ");
}

TEST_F(ArchiverTest, AMessageWithoutFromDateOrSubjectIsAnEmptyLineAndItsBody) {
    SetDay(2026, 12, 1);
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    test::WriteFile(dir_ / "bare.tmp", "To: tech@example.org\r\nX-A: b\r\n\r\nJust this.\r\n");
    ASSERT_TRUE(archiver_->ArchiveMessage(record, dir_ / "bare.tmp"));
    EXPECT_EQ(Collecting(), "\r\nJust this.\r\n");
}

TEST_F(ArchiverTest, ACollectingFileFromAnEarlierRunKeepsItsAge) {
    SetDay(2026, 12, 1);
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    ASSERT_TRUE(Archive(record, "one"));
    MakeArchiver();  // the daemon stops and starts again on the 5th: 3 days are left
    SetDay(2026, 12, 5);
    record = Open(7, kArchiveUnitDays);
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 3);
    ASSERT_TRUE(Archive(record, "two"));
    CheckThrough(2026, 12, 8);
    std::string archived = test::ReadFile(dir_ / "archives/tech/20261208.arc");
    EXPECT_NE(archived.find("Subject: one"), std::string::npos);
    EXPECT_NE(archived.find("Subject: two"), std::string::npos);

    // Stopped for longer than a whole period: the period ends at the start.
    ASSERT_TRUE(Archive(record, "three"));
    MakeArchiver();
    SetDay(2026, 12, 20);
    rolled_.clear();
    record = Open(7, kArchiveUnitDays);
    EXPECT_EQ(rolled_, std::vector<std::string>{"archives/tech/20261220.arc"});
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 7);
}

// A reload that changes ArcInterval counts the running period anew from its start: a
// shorter one ends sooner, and one already past ends at the next check.
TEST_F(ArchiverTest, AChangedPeriodCountsFromThePeriodsStart) {
    SetDay(2026, 12, 1);
    ArchiveRecord* record = Open(28, kArchiveUnitDays);
    ASSERT_TRUE(Archive(record, "one"));
    CheckThrough(2026, 12, 5);
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 24);
    archiver_->SetPeriod(record, 7, kArchiveUnitDays);
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 3);
    archiver_->SetPeriod(record, 7, kArchiveUnitDays);  // unchanged: nothing moves
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 3);
    CheckThrough(2026, 12, 8);
    EXPECT_EQ(ArchiveFiles(), std::vector<std::string>{"20261208.arc"});
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 7);  // the next period has the new length

    ASSERT_TRUE(Archive(record, "two"));
    CheckThrough(2026, 12, 12);
    archiver_->SetPeriod(record, 2, kArchiveUnitDays);  // four days in: already over
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 0);
    CheckThrough(2026, 12, 13);
    EXPECT_EQ(ArchiveFiles(), (std::vector<std::string>{"20261208.arc", "20261213.arc"}));
    EXPECT_NE(Log().find("The archive period is now 2 day(s)"), std::string::npos) << Log();
}

// A rollover whose handler has not finished (the daemon stopped before its digest was in
// the delivery queue) is announced again at the next start, until its record goes.
TEST_F(ArchiverTest, AnOwedRolloverIsAnnouncedAgainAtEachOpenUntilItsRecordIsDeleted) {
    SetDay(2026, 12, 1);
    settle_ = false;
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    ASSERT_TRUE(Archive(record, "one"));
    CheckThrough(2026, 12, 8);
    const std::string owed = "archives/tech/.20261208.arc.owed";
    ASSERT_EQ(rolled_, std::vector<std::string>{"archives/tech/20261208.arc"});
    ASSERT_EQ(owed_, std::vector<std::string>{owed});
    EXPECT_TRUE(test::Exists(dir_ / owed));
    EXPECT_EQ(OwedRecordPath("archives/tech/20261208.arc"), owed);

    for (int start = 0; start < 2; ++start) {  // the second start: still owed
        MakeArchiver();
        rolled_.clear();
        owed_.clear();
        record = Open(7, kArchiveUnitDays);
        EXPECT_EQ(rolled_, std::vector<std::string>{"archives/tech/20261208.arc"});
        EXPECT_EQ(owed_, std::vector<std::string>{owed});
    }
    FileDelete(owed);
    MakeArchiver();
    rolled_.clear();
    record = Open(7, kArchiveUnitDays);
    EXPECT_TRUE(rolled_.empty());
    // INDEX shows archive files only.
    EXPECT_EQ(ArchiveFiles(), std::vector<std::string>{"20261208.arc"});
}

// A record written just before a move that never happened names a missing archive file:
// it goes at the next start without an announcement. A move that fails leaves none.
TEST_F(ArchiverTest, OwedRecordsWithoutTheirArchiveFileAreDroppedAndFailedMovesLeaveNone) {
    SetDay(2026, 12, 8);
    ASSERT_TRUE(MakeDirectory(dir_ / "archives") && MakeDirectory(dir_ / "archives/tech"));
    test::WriteFile(dir_ / "archives/tech/.20261201.arc.owed", "archives/tech/20261201.arc\r\n");
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    EXPECT_TRUE(rolled_.empty());
    EXPECT_FALSE(test::Exists(dir_ / "archives/tech/.20261201.arc.owed"));

    settle_ = false;
    test::WriteFile(dir_ / "archives/tech/20261215.arc", "an earlier file of that day\r\n");
    ASSERT_TRUE(Archive(record, "one"));
    CheckThrough(2026, 12, 15);  // the move fails: the target exists
    EXPECT_TRUE(rolled_.empty());
    EXPECT_FALSE(test::Exists(dir_ / "archives/tech/.20261215.arc.owed"));
}

TEST_F(ArchiverTest, TheAgeInMonthsOfAnExistingCollectingFile) {
    SetDay(2027, 1, 20);
    ArchiveRecord* record = Open(3, kArchiveUnitMonths);
    ASSERT_TRUE(Archive(record, "one"));
    MakeArchiver();
    SetDay(2027, 3, 2);  // two months old: one month left, to the end of April
    record = Open(3, kArchiveUnitMonths);
    EXPECT_EQ(archiver_->DaysUntilRollover(record), 29 + 30);
}

TEST_F(ArchiverTest, TwoRolloversOnOneDayKeepEveryMessage) {
    SetDay(2026, 12, 8);
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    ASSERT_TRUE(Archive(record, "first period"));
    archiver_->Close(record);  // archiving switched off and on again the same day
    EXPECT_EQ(record, nullptr);
    archiver_->RunCheck();
    record = Open(7, kArchiveUnitDays);
    ASSERT_TRUE(Archive(record, "second period"));
    archiver_->Close(record);
    archiver_->RunCheck();  // 20261208.arc exists: the move fails, the file stays
    EXPECT_NE(Log().find("Could not move archives/tech/arc.tmp to the archive file "
                         "archives/tech/20261208.arc"),
              std::string::npos);
    record = Open(1, kArchiveUnitDays);
    ASSERT_TRUE(Archive(record, "third period"));
    CheckThrough(2026, 12, 9);
    std::string first = test::ReadFile(dir_ / "archives/tech/20261208.arc");
    std::string later = test::ReadFile(dir_ / "archives/tech/20261209.arc");
    EXPECT_NE(first.find("Subject: first period"), std::string::npos);
    EXPECT_NE(later.find("Subject: second period\r\n"), std::string::npos);
    EXPECT_NE(later.find("Subject: third period\r\n"), std::string::npos);
    EXPECT_EQ(rolled_.size(), 2u);
}

TEST_F(ArchiverTest, ARetainedCollectingFileIsNeverDeletedByAnEmptyPeriod) {
    SetDay(2026, 12, 8);
    ArchiveRecord* record = Open(0, kArchiveUnitDays);  // every check ends a period
    ASSERT_TRUE(Archive(record, "one"));
    archiver_->RunCheck();
    ASSERT_TRUE(Archive(record, "two"));
    archiver_->RunCheck();  // a second check the same day: the move fails
    EXPECT_NE(Collecting().find("Subject: two"), std::string::npos);
    CheckThrough(2026, 12, 9);  // no new message, yet the retained one is archived
    EXPECT_NE(test::ReadFile(dir_ / "archives/tech/20261209.arc").find("Subject: two"),
              std::string::npos);
}

TEST_F(ArchiverTest, AFailedAppendLeavesNoHalfMessage) {
    SetDay(2026, 12, 1);
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    test::WriteFile(dir_ / "archives/separator", "----\r\n");
    ASSERT_TRUE(Archive(record, "one"));
    // The separator goes in, then the message cannot be read: both are taken back.
    EXPECT_FALSE(archiver_->ArchiveMessage(record, "/proc/self/mem"));
    EXPECT_EQ(Collecting(), kReduced);
    EXPECT_NE(Log().find("A message was not archived: the message could not be read"),
              std::string::npos);
    EXPECT_FALSE(archiver_->ArchiveMessage(record, dir_ / "no such message"));
    EXPECT_EQ(Collecting(), kReduced);
    // A separator that cannot be read costs the separator, never the message.
    FileDelete(dir_ / "archives/separator");
    ASSERT_TRUE(MakeDirectory(dir_ / "archives/separator"));
    ASSERT_TRUE(Archive(record, "two"));
    EXPECT_NE(Collecting().find("Body line.\r\nFrom: ann@example.org\r\nSubject: two"),
              std::string::npos);
    EXPECT_NE(Log().find("The separator file archives/separator cannot be read"),
              std::string::npos);
}

TEST_F(ArchiverTest, ClosingArchivesWhatWasCollectedAndAppendLatestCopiesIt) {
    SetDay(2026, 12, 1);
    ArchiveRecord* record = Open(7, kArchiveUnitDays);
    test::WriteFile(dir_ / "digest.###", "head\r\n");
    EXPECT_TRUE(archiver_->AppendLatestArchive(record, dir_ / "digest.###"));
    EXPECT_EQ(test::ReadFile(dir_ / "digest.###"), "head\r\n");  // nothing archived yet
    ASSERT_TRUE(Archive(record, "one"));
    CheckThrough(2026, 12, 8);
    EXPECT_TRUE(archiver_->AppendLatestArchive(record, dir_ / "digest.###"));
    EXPECT_EQ(test::ReadFile(dir_ / "digest.###"), std::string("head\r\n") + kReduced);
    ASSERT_TRUE(Archive(record, "two"));
    archiver_->Close(record);
    CheckThrough(2026, 12, 9);
    EXPECT_NE(test::ReadFile(dir_ / "archives/tech/20261209.arc").find("Subject: two"),
              std::string::npos);
    EXPECT_FALSE(test::Exists(dir_ / "archives/tech/arc.tmp"));
    EXPECT_EQ(rolled_.size(), 2u);
}

TEST_F(ArchiverTest, TheCheckerTaskChecksAtHalfPastMidnightAndStops) {
    SetDay(2026, 12, 7);
    ArchiveRecord* record = Open(1, kArchiveUnitDays);
    ASSERT_TRUE(Archive(record, "one"));
    // The clock runs from a moment before 00:30 on the 8th.
    auto started = std::chrono::steady_clock::now();
    DateTime base = now_;
    base.day = 8;
    base.hour = 0;
    base.minute = 29;
    base.second = 59;
    base.hundredths = 70;
    {
        std::lock_guard<std::mutex> hold(clockMutex_);
        running_ = [base, started] {
            DateTime t = base;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
            uint32_t hundredths = t.hundredths + static_cast<uint32_t>(ms / 10);
            t.second += hundredths / 100;
            t.hundredths = hundredths % 100;
            if (t.second >= 60) {
                t.minute += t.second / 60;
                t.second %= 60;
            }
            return t;
        };
    }
    ASSERT_TRUE(archiver_->StartChecker());
    for (int i = 0; i < 100 && !test::Exists(dir_ / "archives/tech/20261208.arc"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    archiver_->StopChecker();
    EXPECT_TRUE(test::Exists(dir_ / "archives/tech/20261208.arc"));
    EXPECT_EQ(rolled_.size(), 1u);
}

}  // namespace
}  // namespace vorna
