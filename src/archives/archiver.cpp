// The archives of all lists; see archiver.h. Lock order: the schedule lock may be taken
// while a record's lock is held only for a short look (never the other way round), and
// the checker holds no schedule lock while it rolls a record over.
#include "archives/archiver.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "archives/original_store.h"
#include "archives/reduced_message.h"
#include "platform/clock.h"
#include "settings/global_settings.h"

namespace vorna {

class ArchiveRecord {
  public:
    Lock lock;  // held while appending, rolling over and copying the newest archive
    uint32_t interval = 28;
    uint8_t unit = kArchiveUnitDays;
    RolloverHandler onRollover;
    std::string directory;
    std::string collecting;
    std::string stamp;
    std::string newest;  // made by the last successful rollover of this run
    uint32_t count = 0;  // messages kept in the collecting file this period
    LogIdentity identity;
    bool closing = false;  // guarded by the schedule lock
};

namespace {

constexpr size_t kStampLimit = 64;
constexpr size_t kSeparatorPiece = 8192;
constexpr size_t kSeparatorLimit = 65536;  // a separator is a few lines

std::string DateStamp(const DateTime& when) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u%02u%02u", when.year % 10000, when.month % 100,
                  when.day % 100);
    return text;
}

// The day a period began, from its stamp file; false when there is no valid stamp.
bool ReadStamp(const std::string& path, DateTime& day) {
    if (FileSize(path) > kStampLimit) return false;
    std::string text;
    if (!ReadWholeFile(path, text) || text.size() < 8) return false;
    uint32_t digits[8];
    for (int i = 0; i < 8; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        digits[i] = static_cast<uint32_t>(text[i] - '0');
    }
    day = DateTime{};
    day.year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    day.month = digits[4] * 10 + digits[5];
    day.day = digits[6] * 10 + digits[7];
    return day.month >= 1 && day.month <= 12 && day.day >= 1 && day.day <= 31;
}

// Written whole under a temporary name, flushed and renamed over the old stamp.
bool WriteStamp(const std::string& path, const DateTime& day) {
    std::string temporary = path + ".new";
    FileDelete(temporary);
    FileHandle file = FileCreateNew(temporary);
    bool ok = file && file.WriteString(DateStamp(day) + "\r\n") && file.Sync();
    if (file && !file.CloseChecked()) ok = false;
    if (ok) ok = FileReplace(temporary, path);
    if (!ok) FileDelete(temporary);
    return ok;
}

// The owed record names its archive file; its presence is what counts. Flushed with its
// directory entry before the move it announces.
bool WriteOwedRecord(const std::string& path, const std::string& archiveFile,
                     const std::string& directory) {
    FileDelete(path);
    FileHandle file = FileCreateNew(path);
    bool ok = file && file.WriteString(archiveFile + "\r\n") && file.Sync();
    if (file && !file.CloseChecked()) ok = false;
    if (ok) ok = SyncDirectory(directory);
    if (!ok) FileDelete(path);
    return ok;
}

// The oldest time the file system keeps of a file, as the day its period began.
bool FileStartDay(const std::string& path, DateTime& day) {
    DirSearch search;
    if (!search.First(path, false, true)) return false;
    std::time_t oldest = std::min(search.Entry().lastWrite, search.Entry().creation);
    day = LocalDateTime(oldest);
    return true;
}

// A separator that is there but cannot be read is logged; the message is kept without it.
bool AppendSeparator(const std::string& separator, FileHandle& out, const LogIdentity& identity,
                     std::string& problem) {
    if (!FileExists(separator)) return true;  // no separator is chosen
    FileHandle in = FileOpenExisting(separator, false);
    std::string buffer(kSeparatorPiece, '\0');
    std::string content;
    long n = 0;
    while (in && content.size() <= kSeparatorLimit &&
           (n = in.ReadBlock(buffer.data(), buffer.size())) > 0)
        content.append(buffer.data(), static_cast<size_t>(n));
    if (!in || n < 0 || content.size() > kSeparatorLimit) {
        LogLine(identity, "The separator file " + separator +
                              " cannot be read; messages are archived without it");
        return true;
    }
    if (!out.WriteString(content)) {
        problem = "the collecting file could not be written";
        return false;
    }
    return true;
}

}  // namespace

std::string OwedRecordPath(std::string_view archiveFile) {
    std::string_view name = BaseName(archiveFile);
    std::string directory(archiveFile.substr(0, archiveFile.size() - name.size()));
    return directory + "." + std::string(name) + std::string(kOwedExtension);
}

Archiver::Archiver(ArchiveOptions options) : options_(std::move(options)) {}

Archiver::~Archiver() {
    StopChecker();
}

DateTime Archiver::Now() const {
    return options_.clock ? options_.clock() : ReadDateClock();
}

LanguageHandle Archiver::LogLanguage() const {
    return options_.logLanguage ? options_.logLanguage() : CurrentSettings()->adminLanguageHandle;
}

std::string Archiver::ListDirectory(std::string_view listName) const {
    return options_.root + "/" + std::string(listName);
}

bool Archiver::StartChecker() {
    if (checker_.Running()) return true;
    return checker_.Start([this](std::stop_token stop) { CheckerBody(stop); },
                          kArchiveCheckerUrgency, "archive checker");
}

void Archiver::StopChecker() {
    checker_.Stop();
}

void Archiver::CheckerBody(std::stop_token stop) {
    std::stop_callback wake(stop, [this] { wakeup_.Signal(); });
    auto minuteOfDay = [](const DateTime& t) { return t.hour * 60 + t.minute; };
    constexpr uint32_t kCheckMinuteOfDay = kCheckHour * 60 + kCheckMinute;
    DateTime start = Now();
    // A start after 00:30 waits for tomorrow's check, as if today's had been made.
    int64_t lastCheckDay = DayNumber(start.year, start.month, start.day);
    if (minuteOfDay(start) < kCheckMinuteOfDay) --lastCheckDay;
    while (!stop.stop_requested()) {
        DateTime now = Now();
        int64_t today = DayNumber(now.year, now.month, now.day);
        if (minuteOfDay(now) >= kCheckMinuteOfDay && today > lastCheckDay) {
            lastCheckDay = today;
            RunCheck();
            continue;
        }
        int64_t wait = std::min(MillisecondsUntilCheck(now), kLongestCheckerWaitMs);
        (void)wakeup_.WaitWithTimeout(wait);
    }
}

void Archiver::RunCheck() {
    // Everything due is taken first: a record that comes back with a period of 0 days
    // (interval 0) is due at the next check, not again in this one.
    std::vector<ArchiveRecord*> due;
    {
        std::lock_guard<std::mutex> hold(scheduleMutex_);
        schedule_.CountDownOneDay();
        while (std::optional<ArchiveRecord*> record = schedule_.TakeDue()) due.push_back(*record);
    }
    for (ArchiveRecord* record : due) Rollover(record);
}

void Archiver::Schedule(ArchiveRecord* record, int32_t delay) {
    std::lock_guard<std::mutex> hold(scheduleMutex_);
    schedule_.Insert(record, record->closing ? 0 : delay);
}

int64_t Archiver::DaysUntilRollover(ArchiveRecord* record) {
    std::lock_guard<std::mutex> hold(scheduleMutex_);
    return schedule_.DaysUntil(record).value_or(-1);
}

ArchiveRecord* Archiver::Open(std::string_view listName, uint32_t interval, uint8_t unit,
                              RolloverHandler onRollover, const LogIdentity& identity) {
    auto owned = std::make_unique<ArchiveRecord>();
    ArchiveRecord* record = owned.get();
    record->interval = interval;
    record->unit = unit;
    record->onRollover = std::move(onRollover);
    record->directory = ListDirectory(listName);
    record->collecting = record->directory + "/" + kCollectingFileName;
    record->stamp = record->directory + "/" + kPeriodStampName;
    record->identity = identity;
    {
        std::lock_guard<std::mutex> hold(scheduleMutex_);
        records_.push_back(std::move(owned));
    }

    // Without its directory every message of the period would be lost.
    if (!DirectoryExists(record->directory)) {
        bool made = (DirectoryExists(options_.root) || MakeDirectory(options_.root)) &&
                    MakeDirectory(record->directory);
        LogLine(identity, made ? "Archive directory " + record->directory + " created"
                               : "ERROR: Archive directory " + record->directory +
                                     " cannot be created; messages are not archived");
    }

    DateTime today = Now();
    uint32_t age = 0;
    bool carriedOver = false;
    {
        LockHolder hold(record->lock);
        if (FileExists(record->collecting)) {
            carriedOver = true;
            record->count = FileSize(record->collecting) > 0 ? 1 : 0;
            DateTime started = today;
            if (!ReadStamp(record->stamp, started)) {
                if (!FileStartDay(record->collecting, started)) started = today;
                (void)WriteStamp(record->stamp, started);
            }
            age = PeriodAge(started, today, unit);
        } else {
            FileHandle created = FileCreateNew(record->collecting);
            if (created) (void)created.CloseChecked();
            (void)WriteStamp(record->stamp, today);
        }
    }
    AnnounceOwed(record);
    if (carriedOver && interval < age) {
        Rollover(record);
    } else {
        Schedule(record, PeriodDelayDays(today, interval - age, unit));
    }
    return record;
}

// Rollovers of an earlier run whose handler did not finish, oldest first. A record whose
// archive file is missing belongs to a move that never happened.
void Archiver::AnnounceOwed(ArchiveRecord* record) {
    std::vector<std::pair<std::string, std::string>> owed;  // archive file, record
    DirSearch search;
    for (bool more =
             search.First(record->directory + "/*" + std::string(kOwedExtension), false, true);
         more; more = search.Next()) {
        const std::string& name = search.Entry().name;
        if (search.Entry().isDirectory || name.size() <= kOwedExtension.size() + 1 ||
            name[0] != '.')
            continue;
        std::string path = record->directory + "/" + name;
        std::string archive =
            record->directory + "/" + name.substr(1, name.size() - 1 - kOwedExtension.size());
        if (IsRegularFile(archive)) {
            owed.emplace_back(archive, path);
        } else {
            FileDelete(path);
        }
    }
    for (const auto& [archive, path] : owed) {
        LogLine(record->identity, "The rollover into " + archive + " is still owed its digest");
        if (record->onRollover) record->onRollover(archive, path);
    }
}

void Archiver::SetPeriod(ArchiveRecord* record, uint32_t interval, uint8_t unit) {
    if (record == nullptr) return;
    DateTime today = Now();
    uint32_t age = 0;
    {
        LockHolder hold(record->lock);
        if (record->interval == interval && record->unit == unit) return;
        record->interval = interval;
        record->unit = unit;
        DateTime started = today;
        if (ReadStamp(record->stamp, started)) age = PeriodAge(started, today, unit);
    }
    LogLine(record->identity, "The archive period is now " + std::to_string(interval) +
                                  (unit == kArchiveUnitDays ? " day(s)" : " month(s)"));
    std::lock_guard<std::mutex> hold(scheduleMutex_);
    // A record being rolled over right now is not in the schedule: that rollover counts
    // the next period with the new values.
    if (record->closing || !schedule_.Remove(record)) return;
    schedule_.Insert(record, interval < age ? 0 : PeriodDelayDays(today, interval - age, unit));
}

void Archiver::Close(ArchiveRecord*& record) {
    if (record == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(scheduleMutex_);
        record->closing = true;
        // A record being rolled over right now is not in the schedule; that rollover
        // schedules it again, at 0, as it is closing.
        if (schedule_.Remove(record)) schedule_.Insert(record, 0);
    }
    record = nullptr;
}

void Archiver::Rollover(ArchiveRecord* record) {
    bool closing = false;
    {
        std::lock_guard<std::mutex> hold(scheduleMutex_);
        closing = record->closing;
    }
    std::string archived;
    std::string owed;
    RolloverHandler handler;
    int32_t delay = 0;
    {
        LockHolder hold(record->lock);
        DateTime today = Now();
        // A collecting file that kept an earlier period after a failed move is rolled
        // over with this one, never deleted.
        bool held = FileSize(record->collecting) > 0;
        if (held || record->count > 0) {
            std::string target = record->directory + "/" + DateStamp(today) + ".arc";
            LanguageHandle language = LogLanguage();
            // Owed before the move: a crash after it still finds the record. A target that
            // exists makes the move fail, so no record is written for it.
            if (held && !FileExists(target)) {
                owed = OwedRecordPath(target);
                if (!WriteOwedRecord(owed, target, record->directory)) {
                    LogLine(record->identity, "The record " + owed +
                                                  " cannot be written; a stop before the "
                                                  "digest is sent loses it");
                    owed.clear();
                }
            }
            if (held && FileMove(record->collecting, target)) {
                // The owed record already names the file: a rename lost in a crash only
                // leaves the record, which the next start drops with its missing file.
                if (!SyncDirectory(record->directory))
                    LogLine(record->identity,
                            "The archive directory " + record->directory +
                                " could not be flushed after a rename: " + LastSystemErrorText());
                archived = target;
                LogLine(record->identity, TextToBufferA(language, "Archives.log.created", target));
            } else {
                if (!owed.empty()) FileDelete(owed);
                owed.clear();
                LogLine(record->identity, TextToBufferAB(language, "Archives.log.createfail",
                                                         record->collecting, target));
            }
        } else {
            FileDelete(record->collecting);  // empty, or missing
        }
        if (!closing) {
            if (!FileExists(record->collecting)) {
                FileHandle created = FileCreateNew(record->collecting);
                if (created) (void)created.CloseChecked();
            }
            record->count = FileSize(record->collecting) > 0 ? 1 : 0;
            (void)WriteStamp(record->stamp, today);
            delay = PeriodDelayDays(today, record->interval, record->unit);
            if (!archived.empty()) record->newest = archived;
        }
        if (!archived.empty()) handler = record->onRollover;
    }
    if (handler) {
        handler(archived, owed);
    } else if (!owed.empty()) {
        FileDelete(owed);  // nobody is owed anything
    }
    std::lock_guard<std::mutex> hold(scheduleMutex_);
    if (closing) {
        records_.remove_if(
            [record](const std::unique_ptr<ArchiveRecord>& r) { return r.get() == record; });
        return;
    }
    schedule_.Insert(record, record->closing ? 0 : delay);
}

bool Archiver::KeepOriginal(std::string_view listName, std::string_view messagePath,
                            const LogIdentity& identity) {
    DateTime now = Now();
    // The clock gives local time and the minutes to add for UTC (-1: not known).
    int64_t seconds = DayNumber(now.year, now.month, now.day) * 86400 + now.hour * 3600 +
                      now.minute * 60 + now.second + (now.zone == -1 ? 0 : now.zone * 60);
    return vorna::KeepOriginal(options_.root, listName, messagePath, seconds, identity);
}

bool Archiver::ArchiveMessage(ArchiveRecord* record, std::string_view messagePath) {
    if (record == nullptr) return false;
    LockHolder hold(record->lock);
    std::string problem;
    FileHandle message = FileOpenExisting(messagePath, false);
    FileHandle out;
    int64_t before = -1;
    if (!message) {
        problem = "the message could not be opened";
    } else if (!(out = FileOpenAppend(record->collecting))) {
        problem = "the collecting file " + record->collecting + " could not be opened";
    } else if ((before = out.Size()) < 0) {
        problem = "the collecting file could not be examined";
    }
    bool ok = problem.empty();
    if (ok && before > 0)
        ok = AppendSeparator(options_.root + "/" + kSeparatorFileName, out, record->identity,
                             problem);
    if (ok) {
        FdSource source(message.Descriptor());
        ok = WriteReducedMessage(source, out, problem);
    }
    if (ok && !out.Sync()) {
        ok = false;
        problem = "the collecting file could not be flushed to the disk";
    }
    if (!ok && out && before >= 0) {
        (void)out.Truncate(static_cast<uint64_t>(before));  // no half message stays
        (void)out.CloseChecked();
    }
    if (ok && !out.CloseChecked()) {
        ok = false;
        problem = "the collecting file could not be closed";
    }
    if (!ok) {
        LogLine(record->identity, "ERROR: A message was not archived: " + problem);
        return false;
    }
    ++record->count;
    return true;
}

bool Archiver::AppendLatestArchive(ArchiveRecord* record, std::string_view target) {
    if (record == nullptr) return false;
    LockHolder hold(record->lock);
    if (record->newest.empty()) return true;
    return FileAppendCopy(record->newest, target);
}

}  // namespace vorna
