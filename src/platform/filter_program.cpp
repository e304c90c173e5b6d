// Filter programs through the shell. The child gets /dev/null as its input, the daemon's
// output and environment, and a clean signal state: the daemon blocks its stop signals for
// sigwait and ignores SIGPIPE, neither of which a filter should inherit.
#include "platform/filter_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/screen.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace vorna {

namespace {

constexpr const char* kShell = "/bin/sh";
constexpr const char* kFilterArgumentZero = "vorna-filter";
constexpr int kShellCannotExecute = 126;
constexpr int kShellNotFound = 127;
constexpr int kSignalExitBase = 128;

bool IsBlankText(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t') return false;
    }
    return true;
}

// Owns the spawn attributes and file actions for one child.
class SpawnSetup {
  public:
    SpawnSetup() {
        actionsReady_ = posix_spawn_file_actions_init(&actions_) == 0;
        attributesReady_ = posix_spawnattr_init(&attributes_) == 0;
    }
    ~SpawnSetup() {
        if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
        if (attributesReady_) posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool Prepare() {
        if (!actionsReady_ || !attributesReady_) return false;
        if (posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
            0)
            return false;
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
        // A group of its own, so that a filter stopped at its time limit takes along
        // whatever it started.
        return posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
               posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF |
                                                          POSIX_SPAWN_SETPGROUP) == 0;
    }

    const posix_spawn_file_actions_t* Actions() const { return &actions_; }
    const posix_spawnattr_t* Attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actionsReady_ = false;
    bool attributesReady_ = false;
};

// Waits for the child at most until the deadline; false when it has not ended by then.
// A pidfd (Linux 5.3) lets the wait have a time limit without polling waitpid.
bool WaitWithLimit(pid_t child, int timeLimitMs, int& status) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    for (;;) {
        pid_t got = waitpid(child, &status, WNOHANG);
        if (got == child) return true;
        if (got < 0 && errno != EINTR) return true;  // nothing left to wait for
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (pidfd) {
            pollfd entry{pidfd.Get(), POLLIN, 0};
            (void)poll(&entry, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
}

}  // namespace

FilterOutcome RunFilter(std::string_view program, std::string_view messagePath, int timeLimitMs) {
    FilterOutcome outcome;
    // A NUL cannot pass through exec; the setting ends there, as it would have on OS/2.
    program = program.substr(0, program.find('\0'));
    if (IsBlankText(program)) return outcome;

    std::string command = std::string(program) + " \"$1\"";
    std::string path = PosixPath(messagePath);
    path = path.substr(0, path.find('\0'));
    std::string shell = kShell;
    std::string dashC = "-c";
    std::string zero = kFilterArgumentZero;
    char* argv[] = {shell.data(), dashC.data(), command.data(), zero.data(), path.data(), nullptr};

    SpawnSetup setup;
    if (!setup.Prepare()) return outcome;

    ScreenPutCursor();
    pid_t child = -1;
    int spawned = posix_spawn(&child, kShell, setup.Actions(), setup.Attributes(), argv, environ);
    int status = 0;
    bool ended = true;
    if (spawned == 0 && !WaitWithLimit(child, timeLimitMs, status)) {
        ended = false;
        (void)kill(-child, SIGKILL);  // the whole group
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ScreenTakeCursor();

    if (spawned != 0) return outcome;
    if (!ended) {
        outcome.verdict = FilterOutcome::Verdict::kUndecided;
        outcome.problem = "no answer within " +
                          (timeLimitMs % 1000 == 0 ? std::to_string(timeLimitMs / 1000) + " s"
                                                   : std::to_string(timeLimitMs) + " ms") +
                          "; it was stopped";
        return outcome;
    }
    if (WIFSIGNALED(status)) {
        outcome.verdict = FilterOutcome::Verdict::kUndecided;
        outcome.exitCode = kSignalExitBase + WTERMSIG(status);
        outcome.problem = "killed by signal " + std::to_string(WTERMSIG(status));
        return outcome;
    }
    if (!WIFEXITED(status)) return outcome;
    int code = WEXITSTATUS(status);
    if (code == kShellCannotExecute || code == kShellNotFound || code == 0) return outcome;
    outcome.verdict = FilterOutcome::Verdict::kRejected;
    outcome.exitCode = code;
    return outcome;
}

}  // namespace vorna
