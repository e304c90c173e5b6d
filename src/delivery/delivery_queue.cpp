// The delivery queue; see delivery_queue.h. The queue's task finds the entries that are
// due; the delivery workers send them. An entry is in the workers' hands (the active set)
// from when it is made or found due until its round ends; meanwhile the queue's task leaves
// it alone. Within a round the workers take its batches in turn, several at once, and every
// entry in work gets a batch before any gets a second, so a small message never waits
// behind a large one.
#include "delivery/delivery_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "delivery/delivery_journal.h"
#include "delivery/forward_file.h"
#include "delivery/outgoing_message.h"
#include "platform/clock.h"
#include "platform/conversions.h"
#include "platform/counters.h"
#include "platform/files.h"
#include "platform/tasks.h"
#include "text/delivery_report.h"
#include "text/smtp_reply_status.h"

namespace vorna {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMinimumPassGapMs = 1000;  // nudges that come faster are merged
constexpr int kQueueTaskUrgency = 2;

// A waiting entry's last try and the next, in seconds of the monotonic clock.
struct WaitingTry {
    int64_t at = 0;
    int64_t next = 0;
};
// The last try of each waiting entry, as its round left it; a pass need not read a journal
// that is not due.
using LastTries = std::map<std::string, WaitingTry>;

// An entry in the workers' hands: one round over the recipients that waited when it began.
struct WorkEntry {
    std::string stem;
    LogIdentity identity;
    SettingsSnapshot settings;  // every batch of a round goes the same way
    std::vector<size_t> round;  // recipient positions
    // Under the queue's mutex.
    size_t cursor = 0;    // the first position not handed out yet
    size_t inFlight = 0;  // units being sent
    bool halted = false;  // a batch waited as a whole: the rest would wait alike
    // Under its own mutex: the journal takes one line at a time.
    std::mutex mutex;
    std::optional<DeliveryJournal> journal;
    DeliveryResult tally;
    std::string problem;  // the last reason for a wait
    bool journalFailed = false;
    // A header that differs by recipient: signed for each, the body hashed once a round.
    std::mutex signerMutex;
    std::shared_ptr<const PersonalSigner> signer;
    bool signerTried = false;
};

// Consecutive batches of one entry, sent by one worker.
struct WorkUnit {
    std::shared_ptr<WorkEntry> entry;
    size_t first = 0;  // positions in the round
    size_t end = 0;
};

struct QueueState {
    std::mutex mutex;
    std::condition_variable wake;  // the queue's task
    bool nudged = false;
    bool recheck = false;     // a round left recipients waiting: their next try is known
    uint64_t passes = 0;      // passes made
    uint64_t passWanted = 0;  // somebody waits until passes reach this (WaitForDeliveryQueue)
    std::set<std::string> active;
    LastTries lastTries;
    std::condition_variable work;  // the workers
    std::deque<std::shared_ptr<WorkEntry>> ready;
    size_t inWork = 0;  // entries from their making or finding to the end of their round
    std::condition_variable idle;
    LogContext* context = nullptr;
    LogIdentity identity;
    Task runner;
    std::vector<std::unique_ptr<Task>> workers;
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
    // The workers release it at the end of the entry's round.
    void Keep() { stem_.clear(); }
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
    if (!SyncDirectory(DirectoryName(state.head.source)))
        LogLine(identity, "The directory of " + state.head.source +
                              " could not be flushed after a deletion: " + LastSystemErrorText());
    if (!journal.RecordSourceClaimed())
        LogLine(identity, "The journal " + journal.JournalPath() + " cannot be written");
}

std::mutex refusalObserverMutex;
RefusalObserver refusalObserver;

void TellRefusal(std::string_view sender, std::string_view recipient, std::string_view reply,
                 bool givenUp) {
    // Given up: the queue's own limit, whatever the last reply said.
    CountUp(CounterName(
        "vorna_recipient_failures_total", "class",
        givenUp ? "given-up"
                : FailureClassName(ClassOfFailure(EnhancedStatusOfReply(reply), reply))));
    RefusalObserver observer;
    {
        std::lock_guard<std::mutex> hold(refusalObserverMutex);
        observer = refusalObserver;
    }
    if (observer) observer(sender, recipient, reply, givenUp);
}

void LogGivenUp(const DeliveryJournal& journal, const LogIdentity& identity, int64_t days) {
    const JournalState& state = journal.State();
    LogLine(identity, "Delivery of queued message " + journal.Stem() + " given up after " +
                          std::to_string(days) + " day(s); " + std::to_string(state.Waiting()) +
                          " recipient(s) never reached: " +
                          (state.tries.empty() ? std::string("?") : state.tries.back().problem));
    std::vector<std::string> unreached;
    for (size_t i : state.WaitingIndices()) {
        unreached.push_back(state.head.recipients[i]);
        TellRefusal(state.head.SenderOf(i), state.head.recipients[i],
                    state.tries.empty() ? std::string_view() : state.tries.back().problem, true);
    }
    LogList(identity, "Not reached: ", unreached);
}

size_t BatchSize(const GlobalSettings& settings) {
    return std::max<uint32_t>(BatchLimitOf(settings), 1);
}

// Hands an entry to the workers. New mail goes first; a retry queues behind.
void Enqueue(std::shared_ptr<WorkEntry> entry, bool first) {
    QueueState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    ++s.inWork;
    if (first) {
        s.ready.push_front(std::move(entry));
    } else {
        s.ready.push_back(std::move(entry));
    }
    s.work.notify_one();
}

std::shared_ptr<WorkEntry> MakeWorkEntry(DeliveryJournal journal, SettingsSnapshot settings,
                                         const LogIdentity& identity) {
    auto entry = std::make_shared<WorkEntry>();
    entry->stem = journal.Stem();
    entry->identity = identity;
    entry->settings = std::move(settings);
    entry->round = journal.State().WaitingIndices();
    entry->journal.emplace(std::move(journal));
    return entry;
}

// The end of an entry's round: gone when nobody waits, given up after the queue lifetime,
// else its next try recorded. Only the worker that finished the last unit gets here.
void FinishRound(WorkEntry& entry) {
    QueueState& s = State();
    std::unique_lock<std::mutex> own(entry.mutex);
    DeliveryJournal& journal = *entry.journal;
    const JournalState& state = journal.State();
    const GlobalSettings& settings = *entry.settings;
    const LogIdentity& identity = entry.identity;
    size_t waiting = state.Waiting();
    std::optional<WaitingTry> next;
    if (entry.tally.delivered > 0) NudgeDeliveryQueue();
    if (waiting == 0) {
        journal.Remove();
    } else {
        std::string problem = entry.problem.empty() ? "not tried yet" : entry.problem;
        int64_t now = Now();
        int64_t lifetime = static_cast<int64_t>(settings.maxQueueDays) * kSecondsPerDay;
        if (now - state.head.created >= lifetime) {
            JournalTry last{now, now, problem};
            (void)journal.RecordTry(last);
            LogGivenUp(journal, identity, settings.maxQueueDays);
            journal.Remove();
        } else {
            JournalTry attempt{now, now + RetryDelaySeconds(state.tries.size() + 1), problem};
            if (!journal.RecordTry(attempt) && !entry.journalFailed)
                LogLine(identity, "The journal " + journal.JournalPath() + " cannot be written");
            LogLine(identity, std::to_string(waiting) + " recipient(s) of queued message " +
                                  journal.Stem() + " wait (" + problem + "); next try " +
                                  TimeText(attempt.next));
            int64_t monotonic = MonotonicNow();
            next = WaitingTry{monotonic, monotonic + (attempt.next - attempt.at)};
        }
    }
    entry.journal.reset();
    own.unlock();
    std::lock_guard<std::mutex> hold(s.mutex);
    if (next) {
        s.lastTries[entry.stem] = *next;
        s.recheck = true;
        s.wake.notify_all();
    }
    s.active.erase(entry.stem);
    --s.inWork;
    s.idle.notify_all();
}

// The next unit for a worker; nullopt when it is to stop.
std::optional<WorkUnit> TakeUnit(const std::stop_token& stop) {
    QueueState& s = State();
    std::unique_lock<std::mutex> hold(s.mutex);
    s.work.wait(hold, [&] { return stop.stop_requested() || !s.ready.empty(); });
    if (stop.stop_requested()) return std::nullopt;
    std::shared_ptr<WorkEntry> entry = std::move(s.ready.front());
    s.ready.pop_front();
    // Local mode: one unit of an entry at a time, so a crash doubles at most one unit.
    bool local = entry->settings->localMode;
    size_t size = BatchSize(*entry->settings) * (local ? kLocalBatchesFlushedTogether : 1);
    WorkUnit unit{entry, entry->cursor, std::min(entry->round.size(), entry->cursor + size)};
    entry->cursor = unit.end;
    ++entry->inFlight;
    if (!local && entry->cursor < entry->round.size()) s.ready.push_back(entry);
    if (!s.ready.empty()) s.work.notify_one();
    return unit;
}

// The entry's signer for its round, made by the first unit that needs it.
std::shared_ptr<const PersonalSigner> SignerOf(WorkEntry& entry) {
    std::lock_guard<std::mutex> hold(entry.signerMutex);
    if (entry.signerTried) return entry.signer;
    entry.signerTried = true;
    auto signer = std::make_shared<PersonalSigner>();
    std::string problem;
    bool ready = signer->Prepare(*entry.settings, entry.journal->MessagePath(), problem);
    if (!problem.empty())
        LogLine(entry.identity, (ready ? "A DKIM key does not sign the message: "
                                       : "The message goes out unsigned: ") +
                                    problem);
    if (ready && signer->Signs()) entry.signer = std::move(signer);
    return entry.signer;
}

// Each recipient's own header block (its fields, signed) by batch, when the entry has them.
RecipientBlocks PersonalBlocks(WorkEntry& entry, const std::vector<AddressBatch>& batches,
                               const std::vector<std::vector<size_t>>& positions) {
    const JournalHead& head = entry.journal->State().head;
    RecipientBlocks blocks;
    if (head.personalFields.empty()) return blocks;
    std::shared_ptr<const PersonalSigner> signer = SignerOf(entry);
    bool logged = false;
    for (size_t b = 0; b < batches.size(); ++b) {
        std::vector<std::string>& own = blocks.emplace_back();
        for (size_t recipient : positions[b]) {
            std::string_view value = recipient < head.personalValues.size()
                                         ? std::string_view(head.personalValues[recipient])
                                         : std::string_view();
            std::string fields = PersonalBlock(head.personalFields, value);
            std::string problem;
            std::string signatures = signer && !fields.empty() ? signer->Sign(fields, problem) : "";
            // A forward file's block has a bound; a message must never wait for ever on it.
            if (signatures.size() + fields.size() > kForwardBlockLimit) {
                problem = "the signatures of one recipient exceed " +
                          std::to_string(kForwardBlockLimit) + " bytes";
                signatures.clear();
            }
            if (!problem.empty() && !logged) {
                LogLine(entry.identity, "The message goes out unsigned: " + problem);
                logged = true;
            }
            own.push_back(signatures + fields);
        }
    }
    return blocks;
}

// Sends a unit's batches and records them. A journal's head never changes, so it is read
// without the entry's lock.
void RunUnit(const WorkUnit& unit) {
    QueueState& s = State();
    WorkEntry& entry = *unit.entry;
    const JournalState& state = entry.journal->State();
    size_t size = BatchSize(*entry.settings);
    // A forward file with a block per recipient holds fewer of them.
    if (!state.head.personalFields.empty() && entry.settings->localMode)
        size = std::min(size, kForwardBlockRecipientCount);
    // A batch is one envelope: it ends at the limit or where the sender changes.
    std::vector<AddressBatch> batches;
    std::vector<std::vector<size_t>> positions;  // of each batch's recipients
    std::vector<std::string> senders;
    for (size_t i = unit.first; i < unit.end; ++i) {
        size_t recipient = entry.round[i];
        std::string_view sender = state.head.SenderOf(recipient);
        if (batches.empty() || batches.back().size() >= size || senders.back() != sender) {
            batches.emplace_back();
            positions.emplace_back();
            senders.emplace_back(sender);
        }
        batches.back().push_back(state.head.recipients[recipient]);
        positions.back().push_back(recipient);
    }
    DeliveryContext context{*entry.settings, entry.identity, state.head.logDetail};
    RecipientBlocks blocks = PersonalBlocks(entry, batches, positions);
    std::vector<BatchOutcome> outcomes =
        SendBatches(context, senders, entry.journal->MessagePath(), batches, blocks);
    bool wholeWait = false;
    {
        std::lock_guard<std::mutex> own(entry.mutex);
        std::vector<size_t> settled;
        size_t position = unit.first;
        for (size_t b = 0; b < batches.size(); ++b) {
            BatchOutcome& outcome = outcomes[b];
            outcome.fates.resize(batches[b].size(), RecipientFate::kWaiting);
            size_t before = settled.size();
            for (size_t k = 0; k < batches[b].size(); ++k, ++position) {
                if (outcome.fates[k] == RecipientFate::kWaiting) {
                    CountUp("vorna_recipient_deferrals_total");
                    continue;
                }
                settled.push_back(entry.round[position]);
                if (outcome.fates[k] == RecipientFate::kDelivered) {
                    ++entry.tally.delivered;
                    CountUp("vorna_recipients_handed_over_total");
                } else {
                    ++entry.tally.failures;
                    TellRefusal(senders[b], batches[b][k],
                                k < outcome.replies.size() && !outcome.replies[k].empty()
                                    ? outcome.replies[k]
                                    : outcome.problem,
                                false);
                }
            }
            size_t settledHere = settled.size() - before;
            if (settledHere < batches[b].size()) entry.problem = outcome.problem;
            if (settledHere == 0) wholeWait = true;
        }
        if (!entry.journal->RecordDone(settled) && !entry.journalFailed) {
            entry.journalFailed = true;
            LogLine(entry.identity, "The journal " + entry.journal->JournalPath() +
                                        " cannot be written; after a crash some recipients "
                                        "may get the message twice");
        }
    }
    bool finish = false;
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        if (wholeWait && !entry.halted) {
            entry.halted = true;
            s.ready.erase(std::remove(s.ready.begin(), s.ready.end(), unit.entry), s.ready.end());
        }
        --entry.inFlight;
        finish = entry.inFlight == 0 && (entry.halted || entry.cursor >= entry.round.size());
        if (!finish && !entry.halted && entry.settings->localMode) {
            s.ready.push_back(unit.entry);
            s.work.notify_one();
        }
    }
    if (finish) FinishRound(entry);
}

void WorkerTask(std::stop_token stop) {
    QueueState& s = State();
    std::stop_callback wakeOnStop(stop, [&s] {
        std::lock_guard<std::mutex> hold(s.mutex);
        s.work.notify_all();
    });
    while (std::optional<WorkUnit> unit = TakeUnit(stop)) RunUnit(*unit);
}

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

// One look at every entry not in the workers' hands: those due go to them. Returns when
// the next is due.
int64_t QueuePass(const std::stop_token& stop, bool everything, int64_t nudgedAt, bool& heldBack) {
    QueueState& s = State();
    SettingsSnapshot settings = CurrentSettings();
    std::string directory = settings->queueDirectory;
    int64_t nextDue = MonotonicNow() + kQueueIdleWakeSeconds;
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
        std::optional<WaitingTry> known;
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            if (s.active.count(stem) != 0) continue;
            auto found = s.lastTries.find(stem);
            if (found != s.lastTries.end()) known = found->second;
        }
        if (!everything && known &&
            !Due(&*known, MonotonicNow(), false, nudgedAt, nextDue, heldBack))
            continue;
        ActiveEntry active;
        if (!active.Claim(stem)) continue;
        std::string problem;
        bool damaged = false;
        std::optional<DeliveryJournal> journal =
            DeliveryJournal::Open(directory, stem, problem, &damaged);
        if (!journal) {
            // Gone meanwhile (finished by the workers) is no problem; a passing failure is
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
            std::lock_guard<std::mutex> hold(s.mutex);
            s.lastTries[stem] = *last;
            continue;
        }
        if (!SourceIsClaimable(*journal, *settings)) {
            journal.reset();
            SetAside(directory, stem, UnclaimableProblem(directory, stem), s.identity);
            continue;
        }
        LogIdentity identity = LogIdentityCreate(s.context, journal->State().head.logName);
        ClaimSource(*journal, identity);
        active.Keep();
        Enqueue(MakeWorkEntry(std::move(*journal), settings, identity), false);
    }
    // Forget what is gone.
    std::set<std::string> present(stems.begin(), stems.end());
    std::lock_guard<std::mutex> hold(s.mutex);
    for (auto it = s.lastTries.begin(); it != s.lastTries.end();) {
        if (present.count(it->first) == 0 && s.active.count(it->first) == 0) {
            it = s.lastTries.erase(it);
        } else {
            ++it;
        }
    }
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
    while (!stop.stop_requested()) {
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            if (s.nudged) nudgedAt = MonotonicNow();
            s.nudged = false;
            s.recheck = false;
        }
        bool heldBack = false;
        int64_t nextDue = QueuePass(stop, everything, nudgedAt, heldBack);
        if (!heldBack) nudgedAt = 0;
        everything = false;
        std::unique_lock<std::mutex> hold(s.mutex);
        ++s.passes;
        s.idle.notify_all();
        // A burst of nudges gives one more pass, not one each.
        s.wake.wait_for(hold, std::chrono::milliseconds(kMinimumPassGapMs),
                        [&] { return stop.stop_requested() || s.passes < s.passWanted; });
        int64_t wait = std::max<int64_t>(nextDue - MonotonicNow(), 0);
        s.wake.wait_for(hold, std::chrono::seconds(wait), [&] {
            return stop.stop_requested() || s.nudged || s.recheck || s.passes < s.passWanted;
        });
    }
}

}  // namespace

std::string QueueDirectory() {
    return CurrentSettings()->queueDirectory;
}

DeliveryResult DeliverThroughQueue(const SettingsSnapshot& settings, std::string_view envelope,
                                   std::string_view messagePath,
                                   std::vector<std::string> recipients,
                                   std::vector<std::string> senders, int logDetail,
                                   const LogIdentity& identity, std::string_view claimedSource,
                                   PersonalFields personal) {
    DeliveryResult result;
    size_t count = recipients.size();
    JournalHead head;
    head.sender = std::string(envelope);
    head.logName = identity.name;
    head.logDetail = logDetail;
    head.created = Now();
    head.source = std::string(claimedSource);
    head.recipients = std::move(recipients);
    head.senders = std::move(senders);
    head.personalFields = std::move(personal.fields);
    head.personalValues = std::move(personal.values);
    if (!head.source.empty() && !IsClaimableSource(*settings, head.source)) {
        LogLine(identity, "The message " + head.source +
                              " lies outside every mailbox; it is not deleted when sent");
        head.source.clear();
    }
    std::string problem;
    OutgoingFields outgoing;
    // A header that differs by recipient is signed for each when it goes out.
    if (!CompleteAndSign(*settings, messagePath, outgoing, problem, head.personalFields.empty())) {
        LogLine(identity, "The message could not be put into the delivery queue (" + problem +
                              "); nothing was sent");
        result.taken = false;
        result.waiting = count;
        return result;
    }
    if (!outgoing.signingProblem.empty())
        LogLine(identity, (outgoing.signed_ ? "A DKIM key does not sign the message: "
                                            : "The message goes out unsigned: ") +
                              outgoing.signingProblem);
    ActiveEntry active;
    std::optional<DeliveryJournal> journal = DeliveryJournal::Create(
        settings->queueDirectory, messagePath, std::move(head),
        [&](const std::string& stem) { (void)active.Claim(stem); }, problem, outgoing.fields);
    if (!journal) {
        LogLine(identity, problem + "; nothing was sent");
        result.taken = false;
        result.waiting = count;
        return result;
    }
    ClaimSource(*journal, identity);
    active.Keep();
    Enqueue(MakeWorkEntry(std::move(*journal), settings, identity), true);
    CountUp("vorna_queue_messages_taken_total");
    CountUp("vorna_queue_recipients_taken_total", count);
    result.waiting = count;
    return result;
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

void InstallRefusalObserver(RefusalObserver observer) {
    std::lock_guard<std::mutex> hold(refusalObserverMutex);
    refusalObserver = std::move(observer);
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
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            if (s.active.count(stem) != 0) continue;  // made before the start, in hand
        }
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
    uint32_t workers = std::clamp<uint32_t>(settings->deliveryWorkers, 1, kMaxDeliveryWorkers);
    for (uint32_t n = 1; n <= workers; ++n) {
        auto worker = std::make_unique<Task>();
        if (!worker->Start(WorkerTask, kQueueTaskUrgency, "delivery " + std::to_string(n))) {
            LogLine(identity, "Delivery worker " + std::to_string(n) + " cannot start");
            continue;
        }
        s.workers.push_back(std::move(worker));
    }
    if (s.workers.empty()) LogLine(identity, "No delivery worker runs; the mail waits");
}

void StopDeliveryQueue() {
    QueueState& s = State();
    s.runner.Stop();
    for (std::unique_ptr<Task>& worker : s.workers) worker->RequestStop();
    for (std::unique_ptr<Task>& worker : s.workers) worker->Join();
    s.workers.clear();
    // What was not sent stays in the journals and resumes at the next start.
    std::lock_guard<std::mutex> hold(s.mutex);
    for (const std::shared_ptr<WorkEntry>& entry : s.ready) s.active.erase(entry->stem);
    s.inWork -= std::min(s.inWork, s.ready.size());
    s.ready.clear();
    s.lastTries.clear();
    s.idle.notify_all();
}

bool DeliveryQueueRunning() {
    return !State().workers.empty();
}

bool WaitForDeliveryQueue(int64_t timeoutMs) {
    QueueState& s = State();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> hold(s.mutex);
    uint64_t wanted = s.passes + 2;  // one that begins after this call has ended
    s.passWanted = std::max(s.passWanted, wanted);
    s.wake.notify_all();
    return s.idle.wait_until(hold, deadline, [&] { return s.passes >= wanted && s.inWork == 0; });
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
