// Pipe target of the transaction log: a FIFO named "TransLog" in the events directory,
// served by the "pipe output" task from a queue of 32 lines. Lines logged while no
// reader is connected, or while the queue is full, are dropped; a reader that leaves is
// replaced by the next one that opens the FIFO.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/events_directory.h"
#include "platform/events_directory_internal.h"
#include "platform/log.h"
#include "platform/log_internal.h"
#include "platform/tasks.h"

namespace vorna {

namespace {

constexpr size_t kPipeQueueSlots = 32;
constexpr int kPipeUrgency = 5;
constexpr const char* kPipeName = "TransLog";
constexpr int kWritePollMs = 200;
constexpr auto kRetryDelay = std::chrono::seconds(1);
constexpr int64_t kStopPollMs = 10;
constexpr int64_t kStopWaitMs = 10000;

enum Phase : int { kIdle, kOpening, kServing };

struct Pipe {
    std::mutex mutex;
    std::condition_variable changed;  // a line queued, wanted or closing changed
    std::array<std::string, kPipeQueueSlots> slots;
    std::array<bool, kPipeQueueSlots> used{};
    size_t writePosition = 0;
    size_t readPosition = 0;
    int users = 0;
    bool wanted = false;
    bool closing = false;
    bool connected = false;
    bool taskStarted = false;
    std::atomic<int> phase{kIdle};
    std::atomic<bool> taskRunning{false};
};

Pipe& State() {
    static Pipe* pipe = new Pipe;  // the task may outlive static destruction
    return *pipe;
}

void ClearQueueLocked(Pipe& p) {
    for (size_t i = 0; i < kPipeQueueSlots; ++i) {
        p.used[i] = false;
        p.slots[i].clear();
    }
    p.writePosition = p.readPosition = 0;
}

bool StillWanted(Pipe& p) {
    std::lock_guard<std::mutex> hold(p.mutex);
    return p.wanted && !p.closing;
}

// The checked events directory with the FIFO in it (created owner-only, as the log names
// correspondents), or closed when it cannot be had.
UniqueFd FifoDirectory() {
    std::string problem;
    UniqueFd dir = OpenEventsDirectory(true, problem);
    if (dir && mkfifoat(dir.Get(), kPipeName, 0600) != 0 && errno != EEXIST) return {};
    return dir;
}

// A writer blocked in open() waits for a reader; opening the read end for a moment
// lets it go on, so that it can see a stop.
void ReleaseOpener(Pipe& p) {
    std::string problem;
    UniqueFd dir = OpenEventsDirectory(false, problem);
    for (int64_t waited = 0; dir && p.phase == kOpening && waited < kStopWaitMs;
         waited += kStopPollMs) {
        UniqueFd reader(
            openat(dir.Get(), kPipeName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        DelayMs(kStopPollMs);
    }
}

// Writes all of it, waiting for room in steps so that a stop is seen. False when the
// reader has gone (or another error ended the connection).
bool WriteAllToReader(Pipe& p, int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (!StillWanted(p)) return false;
            struct pollfd watch {
                fd, POLLOUT, 0
            };
            (void)poll(&watch, 1, kWritePollMs);
            continue;
        }
        return false;  // EPIPE: the reader went away
    }
    return true;
}

void Serve(Pipe& p, int fd) {
    for (;;) {
        std::string line;
        {
            std::unique_lock<std::mutex> hold(p.mutex);
            p.changed.wait(hold, [&p] { return p.used[p.readPosition] || !p.wanted || p.closing; });
            if (!p.wanted || p.closing) return;
            line = std::move(p.slots[p.readPosition]);
            p.slots[p.readPosition].clear();
            p.used[p.readPosition] = false;
            p.readPosition = (p.readPosition + 1) % kPipeQueueSlots;
        }
        if (line.size() > kLogPipeLineLimit) line.resize(kLogPipeLineLimit);
        line += "\r\n";
        if (!WriteAllToReader(p, fd, line)) return;
    }
}

void PipeTask() {
    Pipe& p = State();
    // A reader that leaves must show as a failed write here, whatever the process does
    // with SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(p.mutex);
            p.changed.wait(hold, [&p] { return p.wanted || p.closing; });
            if (p.closing) break;
        }
        UniqueFd dir = FifoDirectory();
        if (!dir) {
            std::unique_lock<std::mutex> hold(p.mutex);
            p.changed.wait_for(hold, kRetryDelay, [&p] { return p.closing || !p.wanted; });
            continue;
        }
        p.phase = kOpening;
        if (!StillWanted(p)) {
            p.phase = kIdle;
            continue;
        }
        std::string problem;  // returns when a reader comes
        UniqueFd opened =
            OpenEventsFile(dir.Get(), kPipeName, O_WRONLY, false, EventsFileKind::kFifo, problem);
        p.phase = kIdle;
        int fd = opened.Release();
        if (fd < 0) {
            if (errno != EINTR) {
                std::unique_lock<std::mutex> hold(p.mutex);
                p.changed.wait_for(hold, kRetryDelay, [&p] { return p.closing || !p.wanted; });
            }
            continue;
        }
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        {
            std::lock_guard<std::mutex> hold(p.mutex);
            if (p.wanted && !p.closing) {
                ClearQueueLocked(p);
                p.connected = true;
                p.phase = kServing;
            }
        }
        if (p.phase == kServing) Serve(p, fd);
        {
            std::lock_guard<std::mutex> hold(p.mutex);
            p.connected = false;
            p.phase = kIdle;
            ClearQueueLocked(p);
        }
        close(fd);
    }
    p.taskRunning = false;
}

}  // namespace

std::string LogPipePath() {
    return EventsDirectory() + "/" + kPipeName;
}

bool LogPipeReaderConnected() {
    return logtargets::PipeConnected();
}

namespace logtargets {

void PipeUserAdded() {
    Pipe& p = State();
    bool start = false;
    {
        std::lock_guard<std::mutex> hold(p.mutex);
        if (++p.users == 1) {
            p.wanted = true;
            p.changed.notify_all();
        }
        if (!p.taskStarted) {
            p.taskStarted = true;
            p.taskRunning = true;
            start = true;
        }
    }
    if (start && !StartTask(PipeTask, kPipeUrgency, "pipe output")) {
        std::lock_guard<std::mutex> hold(p.mutex);
        p.taskStarted = false;
        p.taskRunning = false;
    }
}

void PipeUserRemoved() {
    Pipe& p = State();
    {
        std::lock_guard<std::mutex> hold(p.mutex);
        if (p.users == 0 || --p.users > 0) return;
        p.wanted = false;
        p.changed.notify_all();
    }
    ReleaseOpener(p);
}

void PipeQueueLine(std::string_view line) {
    Pipe& p = State();
    std::lock_guard<std::mutex> hold(p.mutex);
    if (!p.connected || p.used[p.writePosition]) return;  // nobody reading, or queue full
    p.slots[p.writePosition].assign(line.substr(0, kLogPipeLineLimit));
    p.used[p.writePosition] = true;
    p.writePosition = (p.writePosition + 1) % kPipeQueueSlots;
    p.changed.notify_all();
}

bool PipeConnected() {
    Pipe& p = State();
    std::lock_guard<std::mutex> hold(p.mutex);
    return p.connected;
}

void PipeShutdown() {
    Pipe& p = State();
    {
        std::lock_guard<std::mutex> hold(p.mutex);
        if (!p.taskStarted) return;
        p.closing = true;
        p.changed.notify_all();
    }
    ReleaseOpener(p);
    for (int64_t waited = 0; p.taskRunning && waited < kStopWaitMs; waited += kStopPollMs) {
        DelayMs(kStopPollMs);
        if (p.phase == kOpening) ReleaseOpener(p);
    }
    std::lock_guard<std::mutex> hold(p.mutex);
    if (p.taskRunning) return;  // stuck in a write: it ends when it sees the flag
    p.taskStarted = false;      // a later start begins a new task
    p.closing = false;
}

}  // namespace logtargets

}  // namespace vorna
