// Sending forward files through the relay; see forward_sender.h.
#include "companion/forward_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "delivery/delivery_journal.h"
#include "delivery/forward_file.h"
#include "platform/files.h"
#include "platform/named_event.h"
#include "platform/unique_fd.h"

namespace vorna {

namespace {

constexpr size_t kCopyBlock = 65536;
constexpr size_t kHeaderPiece = 65536;  // the first read of a forward file
// Working-file suffixes; Run deletes files that end in either of them before any worker starts.
constexpr std::string_view kBodySuffix = ".body.tmp";
constexpr std::string_view kRewriteSuffix = ".new.tmp";
// The longest single wait, so stop requests and finished workers are noticed within about 200 ms.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

// ---- files ----

// The start of the file up to the end of its recipient list (or kForwardHeaderLimit
// bytes): read in growing pieces, so a large message is not read for its header.
bool ReadPrefix(const std::string& path, std::string& bytes, uint64_t& size) {
    // size is the whole file's size from fstat; only the prefix is read.
    UniqueFd fd(OpenRetrying(path.c_str(), O_RDONLY));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, kForwardHeaderLimit));
    // Pieces grow fourfold: 64 KiB first, then 256 KiB more, then 1 MiB more, never past want.
    size_t piece = std::min(want, kHeaderPiece);
    bytes.clear();
    while (bytes.size() < want) {
        size_t had = bytes.size();
        bytes.resize(std::min(want, had + piece));
        size_t got = had;
        while (got < bytes.size()) {
            ssize_t n = read(fd.Get(), bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        // A short read means the file ended before want, so there is nothing more to read.
        bool ended = got < bytes.size();
        bytes.resize(got);
        if (ended) break;
        // Whole once the recipient list ends, and in a file with blocks once they do.
        ForwardHeader header;
        std::string problem;
        bool truncated = false;
        // The search for ")" is a cheap pre-check. Reading stops when the header parses, or when
        // it fails for a reason other than truncation, which SendFile then reports as a broken
        // file.
        if (bytes.find(')') != std::string::npos &&
            (ParseForwardHeader(bytes, header, problem, &truncated) || !truncated))
            break;
        piece *= 4;
    }
    return true;
}

// Writes prefix and then the source's bytes from offset into a new file, flushed to disk
// when it is to replace the source (a working copy that is deleted after the send, and
// made anew after a crash, needs no flush).
bool WriteCopy(const std::string& source, uint64_t offset, std::string_view prefix,
               const std::string& target, bool durable) {
    UniqueFd in(OpenRetrying(source.c_str(), O_RDONLY));
    // O_TRUNC overwrites any leftover target with the same name.
    UniqueFd out(OpenRetrying(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!in || !out || lseek(in.Get(), static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    if (!WriteAll(out.Get(), prefix.data(), prefix.size())) return false;
    std::string block(kCopyBlock, '\0');
    while (true) {
        ssize_t n = read(in.Get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!WriteAll(out.Get(), block.data(), static_cast<size_t>(n))) return false;
    }
    // A failed close also fails the copy, since written data may not have reached the file.
    return (!durable || fsync(out.Get()) == 0) && out.Close();
}

// Makes a completed unlink or rename in the directory durable; errors are ignored.
void SyncDirectory(const std::string& directory) {
    UniqueFd dir(OpenRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY));
    if (dir) (void)fsync(dir.Get());
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string out;
    for (const std::string& a : addresses) out += (out.empty() ? "" : ", ") + a;
    return out;
}

}  // namespace

// Asks RetryDelaySeconds for the 1st, 2nd, … failure until a value reaches
// kLongestRetryDelaySeconds. Run reuses that last value for every later failure.
std::vector<std::chrono::milliseconds> QueueRetryDelays() {
    // The steps of the delivery queue, up to its longest, which then repeats.
    std::vector<std::chrono::milliseconds> delays;
    for (size_t failed = 1;; ++failed) {
        int64_t seconds = RetryDelaySeconds(failed);
        delays.push_back(std::chrono::seconds(seconds));
        if (seconds >= kLongestRetryDelaySeconds) break;
    }
    return delays;
}

ForwardSender::ForwardSender(ForwardSenderSettings settings)
    : settings_(std::move(settings)), pool_(std::make_unique<SmtpSessionPool>()) {
    // The trailing "/" lets file names be appended to the directory directly.
    if (!settings_.directory.empty() && settings_.directory.back() != '/')
        settings_.directory += '/';
    if (settings_.retryDelays.empty()) settings_.retryDelays = QueueRetryDelays();
    // Each worker may hold a session of its own.
    settings_.smtp.connections = std::max<uint32_t>(1, settings_.connections);
}

ForwardSender::~ForwardSender() = default;

ForwardFileOutcome ForwardSender::SendFile(const std::string& name) {
    const std::string& dir = settings_.directory;
    std::string path = dir + name;
    auto log = [&](const std::string& text) { LogLine(settings_.identity, name + ": " + text); };
    ForwardFileOutcome outcome;

    std::string prefix;
    uint64_t size = 0;
    struct stat st {};
    // The stat supplies the modification time for the give-up age, and both times for a rewrite.
    if (!ReadPrefix(path, prefix, size) || stat(path.c_str(), &st) != 0) {
        log(std::string("cannot be read (") + std::strerror(errno) + "); tried again later");
        return outcome;
    }
    ForwardHeader header;
    std::string problem;
    if (!ParseForwardHeader(prefix, header, problem)) {
        // A file that cannot be parsed is moved into a folder under the directory. If the move
        // fails it stays, and because kBroken clears its retry in Run, it is found again at the
        // next scan.
        std::string aside = dir + kBrokenFolder;
        (void)MakeDirectory(aside);
        bool moved = FileMove(path, aside + "/" + name);
        log("broken forward file (" + problem + "); " +
            (moved ? "moved to " + aside : std::string("could not be moved aside")));
        outcome.kind = ForwardOutcomeKind::kBroken;
        return outcome;
    }

    // The client sends a whole file: the message alone goes into a working copy.
    std::string body = path + std::string(kBodySuffix);
    // The copy holds the message alone, starting at messageOffset, and is not flushed. If it
    // fails, every recipient counts as remaining.
    if (!WriteCopy(path, header.messageOffset, {}, body, false)) {
        unlink(body.c_str());
        log("working copy of the message cannot be written; tried again later");
        outcome.remaining = header.recipients.size();
        return outcome;
    }
    // The fates come from the session layer: the relay's own answer per recipient. A
    // recipient with header fields of its own goes in a transaction of its own.
    BatchOutcome fates;
    // Without blocks, one transaction carries all recipients. Otherwise blocks[i] goes with
    // recipients[i] in a transaction of its own.
    if (header.blocks.empty()) {
        fates = pool_->Deliver(settings_.smtp, header.sender, body, header.recipients);
    } else {
        for (size_t i = 0; i < header.recipients.size(); ++i) {
            BatchOutcome one = pool_->Deliver(settings_.smtp, header.sender, body,
                                              {header.recipients[i]}, header.blocks[i]);
            fates.fates.push_back(one.fates.empty() ? RecipientFate::kWaiting : one.fates[0]);
            fates.replies.push_back(one.replies.empty() ? std::string() : one.replies[0]);
            if (fates.fates.back() == RecipientFate::kDelivered) continue;
            fates.problem = one.problem;
            // No reply of the relay's own (it cannot be reached): the rest wait alike.
            if (fates.fates.back() == RecipientFate::kWaiting && fates.replies.back().empty())
                break;
        }
        fates.fates.resize(header.recipients.size(), RecipientFate::kWaiting);
        fates.replies.resize(header.recipients.size());
    }
    // The working copy is removed whatever the outcome.
    unlink(body.c_str());
    std::vector<std::string> remaining;
    std::vector<std::string> remainingBlocks;
    for (size_t i = 0; i < header.recipients.size(); ++i) {
        const std::string& recipient = header.recipients[i];
        // A missing fate counts as waiting, so a short result from the pool never drops a
        // recipient.
        RecipientFate fate = i < fates.fates.size() ? fates.fates[i] : RecipientFate::kWaiting;
        if (fate == RecipientFate::kDelivered) {
            ++outcome.accepted;
        } else if (fate == RecipientFate::kRefused) {
            ++outcome.refused;
            // The recipient's own reply is preferred; otherwise the batch's problem text goes into
            // the log and the report.
            bool own = i < fates.replies.size() && !fates.replies[i].empty();
            const std::string& reply = own ? fates.replies[i] : fates.problem;
            log("refused for good for " + recipient + ": " + reply);
            if (settings_.onFailure) settings_.onFailure(header.sender, recipient, reply, false);
        } else {
            remaining.push_back(recipient);
            if (!header.blocks.empty()) remainingBlocks.push_back(header.blocks[i]);
        }
    }
    outcome.remaining = remaining.size();
    if (remaining.empty()) {
        // A file that has already disappeared counts as removed.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            log(std::string("sent, but cannot be removed: ") + std::strerror(errno));
        } else {
            SyncDirectory(dir);
            log("sent: " + std::to_string(outcome.accepted) + " accepted, " +
                std::to_string(outcome.refused) + " refused");
        }
        outcome.kind = ForwardOutcomeKind::kSent;
        return outcome;
    }

    // The age comes from the modification time, which a rewrite keeps. With a give-up age of 120
    // hours, a file last modified 121 hours ago is given up.
    auto age =
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    if (age >= settings_.giveUpAge) {
        log("given up after " +
            std::to_string(std::chrono::duration_cast<std::chrono::hours>(age).count()) +
            " hours; not delivered to " + JoinAddresses(remaining));
        // Every remaining recipient gets a report with an empty reply, and all are counted as
        // refused.
        if (settings_.onFailure)
            for (const std::string& recipient : remaining)
                settings_.onFailure(header.sender, recipient, "", true);
        (void)unlink(path.c_str());
        SyncDirectory(dir);
        outcome.refused += remaining.size();
        outcome.remaining = 0;
        outcome.kind = ForwardOutcomeKind::kSent;
        return outcome;
    }
    // The file is rewritten only when some recipients are finished; when none are, it is left as
    // it is.
    if (remaining.size() < header.recipients.size()) {
        // Those done must not get it again: the file keeps only the others, replaced in one
        // step and with its first time kept, so that its age still counts from the start.
        std::string fresh = path + std::string(kRewriteSuffix);
        // The original access and modification times are copied onto the new file before it
        // replaces the old one.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        bool rewritten =
            WriteCopy(path, header.messageOffset,
                      ForwardHeaderBytes(header.sender, remaining, remainingBlocks), fresh, true) &&
            utimensat(AT_FDCWD, fresh.c_str(), times, 0) == 0 && FileReplace(fresh, path);
        // The old file still lists every recipient, so those already done receive the message
        // again at the next try.
        if (!rewritten) {
            unlink(fresh.c_str());
            log("cannot be rewritten with the recipients left; all are tried again");
        } else {
            SyncDirectory(dir);
        }
    }
    log("kept for a retry: " + std::to_string(remaining.size()) +
        " recipient(s) not yet delivered");
    // Returned with remaining set and the outcome's default kind.
    return outcome;
}

// Stale working files are removed before any worker starts, so none of them is in use. The scan
// loop then queues due files for the workers and waits for a post, a finished worker, a due retry
// or the scan interval.
void ForwardSender::Run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const std::string& dir = settings_.directory;
    NamedEvent forwardMail;
    if (!forwardMail.OpenOrCreate(kEventForwardMail))
        LogLine(settings_.identity, "FORWARDMAIL event cannot be opened; the directory is polled");

    // Working files of a run that ended abruptly.
    DirSearch stale;
    for (std::string_view suffix : {kBodySuffix, kRewriteSuffix}) {
        if (stale.First(dir + "*" + std::string(suffix), false, true)) {
            do FileDelete(dir + stale.Entry().name);
            while (stale.Next());
        }
        stale.Close();
    }

    // Failure count and next due time for one file name, kept only while that file exists.
    struct Retry {
        size_t failures = 0;
        Clock::time_point due;
    };
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::string> queue;
    // Names that are queued or being sent. A busy name is never queued again, so two workers never
    // send the same file.
    std::set<std::string> busy;
    std::map<std::string, Retry> retries;
    // Set after busy is updated, so the wait loop rescans and the finished file can be queued
    // again.
    std::atomic<bool> finished{false};  // a worker is done with a file: look again

    auto worker = [&](std::stop_token workerStop) {
        while (true) {
            std::string name;
            {
                std::unique_lock<std::mutex> hold(mutex);
                // Waits until there is work or a stop; a stop wins over a non-empty queue.
                work.wait(hold, [&] { return workerStop.stop_requested() || !queue.empty(); });
                if (workerStop.stop_requested()) return;
                name = queue.front();
                queue.pop_front();
            }
            ForwardFileOutcome result = SendFile(name);
            std::lock_guard<std::mutex> hold(mutex);
            busy.erase(name);
            if (result.kind == ForwardOutcomeKind::kRetry) {
                Retry& r = retries[name];
                // The failure count is clamped to the last delay. With three delays, the first
                // failure waits the first, the second the second, and the third and later all wait
                // the third. The constructor guarantees the list is not empty.
                auto delay =
                    settings_.retryDelays[std::min(r.failures, settings_.retryDelays.size() - 1)];
                ++r.failures;
                r.due = Clock::now() + delay;
            } else {
                retries.erase(name);
            }
            finished = true;
        }
    };
    // Declared after the state that the workers use by reference, so the jthreads are joined when
    // Run returns, before that state is destroyed.
    std::vector<std::jthread> workers;
    for (uint32_t i = 0; i < std::max<uint32_t>(1, settings_.connections); ++i)
        workers.emplace_back(worker);

    while (!stop.stop_requested()) {
        // The post count is read before the scan, so a post that arrives during the scan still
        // ends the wait below.
        uint64_t seen = forwardMail.IsOpen() ? forwardMail.PostCount() : 0;
        finished = false;
        // The next look is at most kForwardScanSeconds away, and sooner when a retry falls due
        // first.
        Clock::time_point nextLook = Clock::now() + std::chrono::seconds(kForwardScanSeconds);
        {
            std::lock_guard<std::mutex> hold(mutex);
            std::set<std::string> present;
            DirSearch search;
            if (search.First(dir + "*.fwd", false, false)) {
                do {
                    const std::string& name = search.Entry().name;
                    // Only names that end in ".fwd" exactly: never a ".tmp" being written.
                    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".fwd") != 0) continue;
                    present.insert(name);
                    if (busy.count(name) != 0) continue;
                    auto retry = retries.find(name);
                    // A file whose retry is not yet due is skipped, and its due time can bring the
                    // next scan forward.
                    if (retry != retries.end() && retry->second.due > Clock::now()) {
                        nextLook = std::min(nextLook, retry->second.due);
                        continue;
                    }
                    busy.insert(name);
                    queue.push_back(name);
                } while (search.Next());
            }
            // Retry records for files that no longer exist are dropped.
            std::erase_if(retries, [&](const auto& r) { return present.count(r.first) == 0; });
        }
        work.notify_all();
        while (!stop.stop_requested() && Clock::now() < nextLook) {
            if (finished || (forwardMail.IsOpen() && forwardMail.PostCount() != seen)) break;
            auto slice = std::min<Clock::duration>(kWaitSlice, nextLook - Clock::now());
            if (forwardMail.IsOpen()) {
                // One millisecond is added so a slice shorter than 1 ms does not become a zero
                // wait.
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slice).count() + 1;
                if (forwardMail.Wait(ms)) {
                    (void)forwardMail.Reset();  // a post that stays would wake us for ever
                    break;
                }
            } else {
                std::this_thread::sleep_for(slice);
            }
        }
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        // Workers in the middle of a file finish it; the join happens when the workers vector is
        // destroyed at return.
        queue.clear();  // not begun: found again at the next start
        for (std::jthread& t : workers) t.request_stop();
    }
    work.notify_all();
}

}  // namespace vorna
