// Filter programs through the shell. The child gets /dev/null as its input, the daemon's
// output and environment, and a clean signal state: the daemon blocks its stop signals for
// sigwait and ignores SIGPIPE, neither of which a filter should inherit.
#include "platform/filter_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "platform/screen.h"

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
        return posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
               posix_spawnattr_setflags(&attributes_,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }

    const posix_spawn_file_actions_t* Actions() const { return &actions_; }
    const posix_spawnattr_t* Attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actionsReady_ = false;
    bool attributesReady_ = false;
};

}  // namespace

int RunFilter(std::string_view program, std::string_view messagePath) {
    // A NUL cannot pass through exec; the setting ends there, as it would have on OS/2.
    program = program.substr(0, program.find('\0'));
    if (IsBlankText(program)) return 0;

    std::string command = std::string(program) + " \"$1\"";
    std::string path = PosixPath(messagePath);
    path = path.substr(0, path.find('\0'));
    std::string shell = kShell;
    std::string dashC = "-c";
    std::string zero = kFilterArgumentZero;
    char* argv[] = {shell.data(), dashC.data(), command.data(), zero.data(), path.data(), nullptr};

    SpawnSetup setup;
    if (!setup.Prepare()) return 0;

    ScreenPutCursor();
    pid_t child = -1;
    int spawned = posix_spawn(&child, kShell, setup.Actions(), setup.Attributes(), argv, environ);
    int status = 0;
    bool waited = false;
    if (spawned == 0) {
        for (;;) {
            pid_t got = waitpid(child, &status, 0);
            if (got == child) {
                waited = true;
                break;
            }
            if (got < 0 && errno != EINTR) break;
        }
    }
    ScreenTakeCursor();

    if (!waited) return 0;
    if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
    if (!WIFEXITED(status)) return 0;
    int code = WEXITSTATUS(status);
    if (code == kShellCannotExecute || code == kShellNotFound) return 0;
    return code;
}

}  // namespace vorna
