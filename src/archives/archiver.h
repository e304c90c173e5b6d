// The archives of all lists: one record per list with archiving on, the process-wide
// schedule of their periods, and the "archive checker" task that ends due periods at the
// daily check at 00:30 local time. The clock and the root are given, so tests run periods
// of months in an instant (RunCheck is one day's check).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "archives/archive_schedule.h"
#include "platform/dates.h"
#include "platform/log.h"
#include "platform/tasks.h"
#include "text/language.h"

namespace vorna {

class ArchiveRecord;

// The owed record of an archive file (see kOwedExtension).
std::string OwedRecordPath(std::string_view archiveFile);

// Called after each successful rollover with the new archive file's path and its owed
// record (empty when none could be written). The handler's work is owed until that record
// is deleted: a start announces every archive file whose record is still there.
using RolloverHandler =
    std::function<void(const std::string& archiveFile, const std::string& owedRecord)>;

struct ArchiveOptions {
    std::string root = "archives";  // holds one directory per list and "separator"
    DateClock clock;                // local time; empty: the date clock
    // The language of the archive log lines; empty: the administrator's language.
    std::function<LanguageHandle()> logLanguage;
};

inline constexpr const char* kCollectingFileName = "arc.tmp";
// The day the collecting file's period began ("YYYYMMDD"): Linux keeps no creation date.
inline constexpr const char* kPeriodStampName = ".arc.start";
inline constexpr const char* kSeparatorFileName = "separator";
// The record of a rollover whose handler has not finished: "." + archive name + ".owed"
// beside the archive file, written before the collecting file is moved.
inline constexpr std::string_view kOwedExtension = ".owed";
inline constexpr int kArchiveCheckerUrgency = 3;
// The checker looks at the clock at least this often, so a clock that is set or a machine
// that slept never makes it miss the check by more than this.
inline constexpr int64_t kLongestCheckerWaitMs = 10 * 60 * 1000;

class Archiver {
  public:
    explicit Archiver(ArchiveOptions options = {});
    ~Archiver();  // stops the checker; periods still open stay on disk for the next start
    Archiver(const Archiver&) = delete;
    Archiver& operator=(const Archiver&) = delete;

    // The "archive checker" task; false when it cannot start.
    [[nodiscard]] bool StartChecker();
    void StopChecker();
    // One daily check, now: the first period comes a day nearer; due ones roll over.
    void RunCheck();

    // A list's archive: creates its directory when missing, continues a collecting file
    // left from an earlier run (its age counts), and schedules the end of the period (or
    // rolls over at once when the period is already over). Rollovers still owed from an
    // earlier run are announced to the handler again.
    ArchiveRecord* Open(std::string_view listName, uint32_t interval, uint8_t unit,
                        RolloverHandler onRollover, const LogIdentity& identity);
    // A changed period (ArcInterval, ArcTimeUnit at a reload): the running period's end is
    // counted anew from its start, and comes at the next check when it is already past.
    void SetPeriod(ArchiveRecord* record, uint32_t interval, uint8_t unit);
    // Archiving ends: the next check archives what was collected and frees the record.
    void Close(ArchiveRecord*& record);
    // Appends the message in reduced form (with the separator before every message but the
    // first of a period). False, with a log line, when it could not be kept.
    bool ArchiveMessage(ArchiveRecord* record, std::string_view messagePath);
    // Keeps the message file whole for the web archive, under this month (original_store.h).
    bool KeepOriginal(std::string_view listName, std::string_view messagePath,
                      const LogIdentity& identity);
    // Appends the newest archive file made in this run, if any, to the file.
    bool AppendLatestArchive(ArchiveRecord* record, std::string_view target);

    // Days until the record's period ends (tests, the log); -1 when it is not scheduled.
    int64_t DaysUntilRollover(ArchiveRecord* record);
    std::string ListDirectory(std::string_view listName) const;
    const std::string& Root() const { return options_.root; }

  private:
    DateTime Now() const;
    LanguageHandle LogLanguage() const;
    void Schedule(ArchiveRecord* record, int32_t delay);
    void Rollover(ArchiveRecord* record);
    void AnnounceOwed(ArchiveRecord* record);
    void CheckerBody(std::stop_token stop);

    ArchiveOptions options_;
    std::mutex scheduleMutex_;  // guards the two below
    DeltaSchedule<ArchiveRecord*> schedule_;
    std::list<std::unique_ptr<ArchiveRecord>> records_;
    Semaphore wakeup_{0};
    Task checker_;
};

}  // namespace vorna
