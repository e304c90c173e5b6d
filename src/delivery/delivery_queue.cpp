// The delivery queue; see delivery_queue.h. An entry is worked on by one task at a time:
// the caller that made it, or the queue's task, never both (the active set).
#include "delivery/delivery_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "delivery/delivery_journal.h"
#include "platform/clock.h"
#include "platform/conversions.h"
#include "platform/files.h"
#include "platform/tasks.h"

namespace vorna {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMinimumPassGapMs = 1000;  // nudges that come faster are merged
constexpr int kQueueTaskUrgency = 2;

struct QueueState {
    std::mutex mutex;
    std::condition_variable wake;
    bool nudged = false;
    std::set<std::string> active;
    LogContext* context = nullptr;
    LogIdentity identity;
    Task runner;
    std::string scanFailure;  // why queue/ could not be read at the last pass (the task's own)
};

QueueState& State() {
    static QueueState* state = new QueueState;  // used by tasks up to the process end
    return *state;
}

std::mutex wallClockMutex;
std::function<int64_t()> wallClock;  // tests

// The wall clock: what journals record and "vornactl queue" shows.
int64_t Now() {
    {
        std::lock_guard<std::mutex> hold(wallClockMutex);
        if (wallClock) return wallClock();
    }
    return static_cast<int64_t>(std::time(nullptr));
}

// When tries are due within a process: a clock set back or forward moves nothing.
int64_t MonotonicNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string TimeText(int64_t seconds) {
    return FormatLogTimestamp(LocalDateTime(static_cast<std::time_t>(seconds)));
}

// Marks a stem as worked on for the life of the guard.
class ActiveEntry {
  public:
    ActiveEntry() = default;
    ActiveEntry(const ActiveEntry&) = delete;
    ActiveEntry& operator=(const ActiveEntry&) = delete;
    ~ActiveEntry() { Release(); }
    bool Claim(const std::string& stem) {
        QueueState& s = State();
        std::lock_guard<std::mutex> hold(s.mutex);
        if (!s.active.insert(stem).second) return false;
        stem_ = stem;
        return true;
    }
    void Release() {
        if (stem_.empty()) return;
        QueueState& s = State();
        std::lock_guard<std::mutex> hold(s.mutex);
        s.active.erase(stem_);
        stem_.clear();
    }

  private:
    std::string stem_;
};

bool IsUniqueStem(std::string_view stem) {
    if (stem.size() != 8) return false;
    return std::all_of(stem.begin(), stem.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

// The stems of the directory's files with this extension; *failure (when given) says why
// the directory could not be read, empty when it could.
std::vector<std::string> StemsIn(std::string_view directory, std::string_view extension,
                                 std::string* failure = nullptr) {
    std::vector<std::string> stems;
    DirSearch search;
    for (bool more =
             search.First(std::string(directory) + "*" + std::string(extension), false, false);
         more; more = search.Next()) {
        const std::string& name = search.Entry().name;
        // Anything but a regular file (a FIFO would hang the reader) is no entry.
        if (!search.Entry().isRegular || name.size() <= extension.size()) continue;
        stems.push_back(name.substr(0, name.size() - extension.size()));
    }
    // A queue not made yet (the first entry makes it) is an empty one.
    bool there = FileExists(directory);
    if (failure != nullptr) *failure = there ? search.ErrorText() : std::string();
    return stems;
}

size_t RemoveUniqueFiles(std::string_view directory, std::string_view extension) {
    size_t removed = 0;
    for (const std::string& stem : StemsIn(directory, extension)) {
        if (!IsUniqueStem(stem)) continue;
        std::string path = std::string(directory) + stem + std::string(extension);
        FileDelete(path);
        if (!FileExists(path)) ++removed;
    }
    return removed;
}

std::string DirectoryOf(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut + 1);
}

struct ClaimedPlace {
    std::string root;  // with "/" separators and a trailing "/"
    std::string extension;
};
std::mutex placesMutex;
std::vector<ClaimedPlace> claimedPlaces;

std::string ForwardSlashes(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

bool IsPlainComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool EndsWithNoCase(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && EqualsNoCase(text.substr(text.size() - tail.size()), tail);
}

// The path is root, one directory and a file name ending in the extension.
bool OneBelow(std::string_view path, std::string root, std::string_view extension) {
    root = ForwardSlashes(root);
    if (root.empty()) return false;
    if (root.back() != '/') root += '/';
    if (path.size() <= root.size() || path.substr(0, root.size()) != root) return false;
    std::string_view rest = path.substr(root.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view file = rest.substr(slash + 1);
    return IsPlainComponent(rest.substr(0, slash)) && IsPlainComponent(file) &&
           file.size() > extension.size() && EndsWithNoCase(file, extension);
}

// A source that is not claimable is never deleted: the entry is set aside instead.
bool SourceIsClaimable(const DeliveryJournal& journal, const GlobalSettings& settings) {
    const JournalState& state = journal.State();
    return state.head.source.empty() || state.sourceClaimed ||
           IsClaimableSource(settings, state.head.source);
}

// Deletes the source an entry took over, if a crash came before it was deleted.
void ClaimSource(DeliveryJournal& journal, const LogIdentity& identity) {
    const JournalState& state = journal.State();
    if (state.head.source.empty() || state.sourceClaimed) return;
    FileDelete(state.head.source);
    if (FileExists(state.head.source)) {
        LogLine(identity, "The message " + state.head.source +
                              " was taken into the delivery queue but cannot be deleted; it "
                              "may be taken twice");
        return;
    }
    // Should the deletion not survive a crash, the start finds the journal unclaimed and
    // deletes the source again: nothing is taken twice. The log says so all the same.
    if (!SyncDirectory(DirectoryOf(state.head.source)))
        LogLine(identity, "The directory of " + state.head.source +
                              " could not be flushed after a deletion: " + LastSystemErrorText());
    if (!journal.RecordSourceClaimed())
        LogLine(identity, "The journal " + journal.JournalPath() + " cannot be written");
}

void LogGivenUp(const DeliveryJournal& journal, const LogIdentity& identity, int64_t days) {
    const JournalState& state = journal.State();
    LogLine(identity, "Delivery of queued message " + journal.Stem() + " given up after " +
                          std::to_string(days) + " day(s); " + std::to_string(state.Waiting()) +
                          " recipient(s) never reached: " +
                          (state.tries.empty() ? std::string("?") : state.tries.back().problem));
    std::vector<std::string> unreached;
    for (size_t i : state.WaitingIndices()) unreached.push_back(state.head.recipients[i]);
    LogList(identity, "Not reached: ", unreached);
}

// One try of every waiting recipient of the entry, batch by batch; each batch handed over
// is recorded before the next begins. A batch that waits as a whole (no connection, a
// full disk) ends the try: the rest would wait for the same reason.
DeliveryResult TryEntry(DeliveryJournal& journal, const GlobalSettings& settings,
                        const LogIdentity& identity, const std::stop_token* stop) {
    DeliveryResult result;
    const JournalState& state = journal.State();
    std::vector<size_t> waiting = state.WaitingIndices();
    size_t size = std::max<uint32_t>(std::min(settings.batchLimit, kMaxBatchLimit), 1);
    std::string problem;
    bool journalFailed = false;
    for (size_t first = 0; first < waiting.size(); first += size) {
        if (stop != nullptr && stop->stop_requested()) {
            problem = "the daemon stopped";
            break;
        }
        size_t end = std::min(waiting.size(), first + size);
        AddressBatch batch;
        batch.reserve(end - first);
        for (size_t i = first; i < end; ++i) batch.push_back(state.head.recipients[waiting[i]]);
        BatchOutcome outcome = SendBatch(settings, state.head.sender, journal.MessagePath(), batch,
                                         state.head.logDetail, identity);
        outcome.fates.resize(batch.size(), RecipientFate::kWaiting);
        std::vector<size_t> settled;
        for (size_t k = 0; k < batch.size(); ++k) {
            if (outcome.fates[k] == RecipientFate::kWaiting) continue;
            settled.push_back(waiting[first + k]);
            if (outcome.fates[k] == RecipientFate::kDelivered) {
                ++result.delivered;
            } else {
                ++result.failures;
            }
        }
        if (!journal.RecordDone(settled) && !journalFailed) {
            journalFailed = true;
            LogLine(identity, "The journal " + journal.JournalPath() +
                                  " cannot be written; after a crash some recipients may get "
                                  "the message twice");
        }
        if (settled.size() < batch.size()) problem = outcome.problem;
        if (settled.empty()) break;
    }
    result.waiting = state.Waiting();
    if (result.delivered > 0) NudgeDeliveryQueue();
    if (result.waiting == 0) {
        journal.Remove();
        return result;
    }
    if (problem.empty()) problem = "not tried yet";
    int64_t now = Now();
    int64_t lifetime = static_cast<int64_t>(settings.maxQueueDays) * kSecondsPerDay;
    if (now - state.head.created >= lifetime) {
        JournalTry last{now, now, problem};
        (void)journal.RecordTry(last);
        LogGivenUp(journal, identity, settings.maxQueueDays);
        result.failures += result.waiting;
        result.waiting = 0;
        journal.Remove();
        return result;
    }
    JournalTry attempt{now, now + RetryDelaySeconds(state.tries.size() + 1), problem};
    if (!journal.RecordTry(attempt) && !journalFailed)
        LogLine(identity, "The journal " + journal.JournalPath() + " cannot be written");
    LogLine(identity, std::to_string(result.waiting) + " recipient(s) of queued message " +
                          journal.Stem() + " wait (" + problem + "); next try " +
                          TimeText(attempt.next));
    return result;
}

// A waiting entry's last try and the next, in seconds of the monotonic clock.
struct WaitingTry {
    int64_t at = 0;
    int64_t next = 0;
};

// A try read from a journal: its wall times are taken as distances from now. A next try
// further ahead than the longest retry step (the clock was set back since) is due now.
WaitingTry FromJournal(const JournalTry& recorded, int64_t wallNow, int64_t monotonicNow) {
    int64_t ahead = recorded.next - wallNow;
    if (ahead < 0 || ahead > kLongestRetryDelaySeconds) ahead = 0;
    int64_t ago = std::max<int64_t>(wallNow - recorded.at, 0);
    return WaitingTry{monotonicNow - ago, monotonicNow + ahead};
}

// nudgedAt: when mail arrived or a hand-off succeeded (0: not since the last pass). A
// nudge brings forward the entries last tried before it, each no sooner than the floor
// after its last try; *heldBack tells that one is still to come. All monotonic.
bool Due(const WaitingTry* lastTry, int64_t now, bool everything, int64_t nudgedAt,
         int64_t& nextDue, bool& heldBack) {
    if (everything || lastTry == nullptr) return true;
    const WaitingTry& last = *lastTry;
    if (last.next <= now) return true;
    int64_t due = last.next;
    if (nudgedAt != 0 && last.at <= nudgedAt) {
        if (now - last.at >= kQueueNudgeFloorSeconds) return true;
        due = std::min(due, last.at + kQueueNudgeFloorSeconds);
        heldBack = true;
    }
    nextDue = std::min(nextDue, due);
    return false;
}

// Sets a journal that cannot be read aside, so it is looked at by a person, not retried
// (and never deleted: its copy may be somebody's only mail).
void SetAside(const std::string& directory, const std::string& stem, const std::string& problem,
              const LogIdentity& identity) {
    std::string from = directory + stem + std::string(kJournalExtension);
    std::string to = directory + stem + std::string(kJournalBadExtension);
    bool moved = FileMove(from, to);
    LogLine(identity, problem + (moved ? "; set aside as " + to : "; left where it is"));
}

std::string UnclaimableProblem(const std::string& directory, const std::string& stem) {
    return "The journal " + directory + stem + std::string(kJournalExtension) +
           " names a source outside every mailbox; nothing is deleted";
}

// The last try of each waiting entry, as the queue's task left it. Once an entry has waited
// once, only this task works on it, so a pass need not read a journal that is not due.
using LastTries = std::map<std::string, WaitingTry>;

// One look at every entry not being worked on; returns when the next is due.
int64_t QueuePass(const std::stop_token& stop, bool everything, int64_t nudgedAt, bool& heldBack,
                  LastTries& lastTries) {
    QueueState& s = State();
    PinnedSettings settings;
    std::string directory = settings->queueDirectory;
    int64_t nextDue = MonotonicNow() + kQueueIdleWakeSeconds;
    LastTries seen;
    std::string failure;
    std::vector<std::string> stems = StemsIn(directory, kJournalExtension, &failure);
    // A queue that cannot be read is no empty one: said once, and again when it changes.
    if (failure != s.scanFailure) {
        LogLine(s.identity,
                failure.empty()
                    ? "The delivery queue " + PosixPath(directory) + " can be read again"
                    : "The delivery queue " + PosixPath(directory) + " cannot be read: " + failure +
                          "; its mail waits");
        s.scanFailure = failure;
    }
    for (const std::string& stem : stems) {
        if (stop.stop_requested()) break;
        auto known = lastTries.find(stem);
        if (!everything && known != lastTries.end() &&
            !Due(&known->second, MonotonicNow(), false, nudgedAt, nextDue, heldBack)) {
            seen.insert(*known);
            continue;
        }
        ActiveEntry active;
        if (!active.Claim(stem)) continue;
        std::string problem;
        bool damaged = false;
        std::optional<DeliveryJournal> journal =
            DeliveryJournal::Open(directory, stem, problem, &damaged);
        if (!journal) {
            // Gone meanwhile (finished by its maker) is no problem; a passing failure is
            // tried again at the next pass.
            if (!FileExists(directory + stem + std::string(kJournalExtension))) continue;
            if (damaged) {
                SetAside(directory, stem, problem, s.identity);
            } else {
                LogLine(s.identity, problem + "; tried again later");
            }
            continue;
        }
        const std::vector<JournalTry>& tries = journal->State().tries;
        std::optional<WaitingTry> last;
        if (!tries.empty()) last = FromJournal(tries.back(), Now(), MonotonicNow());
        if (!Due(last ? &*last : nullptr, MonotonicNow(), everything, nudgedAt, nextDue,
                 heldBack)) {
            seen[stem] = *last;
            continue;
        }
        if (!SourceIsClaimable(*journal, *settings)) {
            journal.reset();
            SetAside(directory, stem, UnclaimableProblem(directory, stem), s.identity);
            continue;
        }
        LogIdentity identity = LogIdentityCreate(s.context, journal->State().head.logName);
        ClaimSource(*journal, identity);
        DeliveryResult result = TryEntry(*journal, *settings, identity, &stop);
        // The way is open: bring the others forward.
        if (result.delivered > 0) nudgedAt = MonotonicNow();
        if (result.waiting > 0) {
            const JournalTry& recorded = journal->State().tries.back();
            int64_t now = MonotonicNow();
            seen[stem] = WaitingTry{now, now + (recorded.next - recorded.at)};
            nextDue = std::min(nextDue, seen[stem].next);
        }
    }
    lastTries = std::move(seen);
    return nextDue;
}

void QueueTask(std::stop_token stop) {
    QueueState& s = State();
    std::stop_callback wakeOnStop(stop, [&s] {
        std::lock_guard<std::mutex> hold(s.mutex);
        s.wake.notify_all();
    });
    bool everything = true;  // the first pass resumes what a stop or crash interrupted
    // A nudge that came within the floor of an entry's last try is kept until that entry
    // has had its turn: RECEIVED right after a failed try must not wait for the schedule.
    int64_t nudgedAt = 0;
    LastTries lastTries;
    while (!stop.stop_requested()) {
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            if (s.nudged) nudgedAt = MonotonicNow();
            s.nudged = false;
        }
        bool heldBack = false;
        int64_t nextDue = QueuePass(stop, everything, nudgedAt, heldBack, lastTries);
        if (!heldBack) nudgedAt = 0;
        everything = false;
        std::unique_lock<std::mutex> hold(s.mutex);
        // A burst of nudges gives one more pass, not one each.
        s.wake.wait_for(hold, std::chrono::milliseconds(kMinimumPassGapMs),
                        [&] { return stop.stop_requested(); });
        int64_t wait = std::max<int64_t>(nextDue - MonotonicNow(), 0);
        s.wake.wait_for(hold, std::chrono::seconds(wait),
                        [&] { return stop.stop_requested() || s.nudged; });
    }
}

}  // namespace

std::string QueueDirectory() {
    return CurrentSettings()->queueDirectory;
}

DeliveryResult DeliverThroughQueue(const GlobalSettings& settings, std::string_view envelope,
                                   std::string_view messagePath,
                                   const std::vector<std::string>& recipients, int logDetail,
                                   const LogIdentity& identity, std::string_view claimedSource) {
    DeliveryResult result;
    JournalHead head;
    head.sender = std::string(envelope);
    head.logName = identity.name;
    head.logDetail = logDetail;
    head.created = Now();
    head.source = std::string(claimedSource);
    head.recipients = recipients;
    if (!head.source.empty() && !IsClaimableSource(settings, head.source)) {
        LogLine(identity, "The message " + head.source +
                              " lies outside every mailbox; it is not deleted when sent");
        head.source.clear();
    }
    ActiveEntry active;
    std::string problem;
    std::optional<DeliveryJournal> journal = DeliveryJournal::Create(
        settings.queueDirectory, messagePath, std::move(head),
        [&](const std::string& stem) { (void)active.Claim(stem); }, problem);
    if (!journal) {
        LogLine(identity, problem + "; nothing was sent");
        result.taken = false;
        result.waiting = recipients.size();
        return result;
    }
    ClaimSource(*journal, identity);
    return TryEntry(*journal, settings, identity, nullptr);
}

void AllowClaimedSources(std::string_view root, std::string_view extension) {
    std::lock_guard<std::mutex> hold(placesMutex);
    claimedPlaces.push_back({ForwardSlashes(root), std::string(extension)});
}

bool IsClaimableSource(const GlobalSettings& settings, std::string_view source) {
    std::string path = ForwardSlashes(source);
    // A remote copy: a unique name of the working directory.
    std::string_view name = path;
    if (name.substr(0, 2) == "./") name.remove_prefix(2);
    if (name.size() == 12 && EndsWithNoCase(name, ".tmp") && IsUniqueStem(name.substr(0, 8)))
        return true;
    if (OneBelow(path, settings.mailboxRoot, ".MSG")) return true;
    std::lock_guard<std::mutex> hold(placesMutex);
    return std::any_of(claimedPlaces.begin(), claimedPlaces.end(), [&path](const ClaimedPlace& p) {
        return OneBelow(path, p.root, p.extension);
    });
}

std::vector<QueueEntrySummary> ReadDeliveryQueue(std::string_view directory) {
    std::vector<QueueEntrySummary> entries;
    std::string dir(directory);
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    for (const std::string& stem : StemsIn(dir, kJournalExtension)) {
        QueueEntrySummary entry;
        entry.stem = stem;
        std::string text;
        std::string problem;
        std::optional<JournalState> state;
        if (!ReadWholeRegularFile(dir + stem + std::string(kJournalExtension), text)) {
            entry.damage = "cannot be read";
        } else if (!(state = ParseJournal(text, nullptr, &problem))) {
            entry.damage = problem;
        } else {
            entry.logName = state->head.logName;
            entry.sender = state->head.sender;
            entry.created = state->head.created;
            entry.recipients = state->head.recipients.size();
            entry.waiting = state->Waiting();
            entry.tries = state->tries.size();
            if (!state->tries.empty()) {
                entry.nextTry = state->tries.back().next;
                entry.lastProblem = state->tries.back().problem;
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

size_t RemoveStaleTemporaries(const GlobalSettings& settings) {
    size_t removed = RemoveUniqueFiles("", ".tmp") + RemoveUniqueFiles("", ".###");
    if (settings.localMode && !settings.forwardDirectory.empty())
        removed += RemoveUniqueFiles(settings.forwardDirectory, ".tmp");
    const std::string& queue = settings.queueDirectory;
    removed += RemoveUniqueFiles(queue, kJournalDraftExtension);
    for (const std::string& stem : StemsIn(queue, kQueuedMessageExtension)) {
        // A copy without its journal was finished, or never became an entry.
        if (IsUniqueStem(stem) && !FileExists(queue + stem + std::string(kJournalExtension)) &&
            !FileExists(queue + stem + std::string(kJournalBadExtension))) {
            FileDelete(queue + stem + std::string(kQueuedMessageExtension));
            ++removed;
        }
    }
    return removed;
}

void StartDeliveryQueue(LogContext* context, const LogIdentity& identity) {
    QueueState& s = State();
    s.context = context;
    s.identity = identity;
    PinnedSettings settings;
    size_t removed = RemoveStaleTemporaries(*settings);
    if (removed > 0)
        LogLine(identity, std::to_string(removed) + " stale temporary file(s) removed");
    // Sources first: no list may read a message again that an entry already holds.
    size_t entries = 0;
    std::string failure;
    std::vector<std::string> stems = StemsIn(settings->queueDirectory, kJournalExtension, &failure);
    if (!failure.empty())
        LogLine(identity, "The delivery queue " + PosixPath(settings->queueDirectory) +
                              " cannot be read: " + failure + "; its mail waits");
    for (const std::string& stem : stems) {
        std::string problem;
        std::optional<DeliveryJournal> journal =
            DeliveryJournal::Open(settings->queueDirectory, stem, problem);
        if (!journal) continue;  // the task's first pass sets it aside and says why
        if (!SourceIsClaimable(*journal, *settings)) {
            journal.reset();
            SetAside(settings->queueDirectory, stem,
                     UnclaimableProblem(settings->queueDirectory, stem), identity);
            continue;
        }
        ++entries;
        ClaimSource(*journal, identity);
    }
    if (entries > 0)
        LogLine(identity, std::to_string(entries) + " message(s) in the delivery queue resume");
    if (!s.runner.Start(QueueTask, kQueueTaskUrgency, "delivery queue"))
        LogLine(identity, "The delivery queue task cannot start; waiting messages wait");
}

void StopDeliveryQueue() {
    State().runner.Stop();
}

void SetDeliveryQueueWallClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> hold(wallClockMutex);
    wallClock = std::move(clock);
}

void NudgeDeliveryQueue() {
    QueueState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.nudged = true;
    s.wake.notify_all();
}

}  // namespace vorna
