// Signals through sigwait in a thread of their own.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace vorna {

namespace {

sigset_t HandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void PrepareProcessSignals() {
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail (EFBIG), reported as any failed write, instead
    // of killing the daemon at every start on the same large post.
    signal(SIGXFSZ, SIG_IGN);
    sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StartSignalWatcher(std::function<void()> onStop, std::function<void()> onReload) {
    try {
        // Not a task: it never waits on the kit's semaphores, and it is left blocked in
        // sigwait when the process ends.
        std::thread([onStop = std::move(onStop), onReload = std::move(onReload)]() {
            sigset_t set = HandledSignals();
            for (;;) {
                int received = 0;
                if (sigwait(&set, &received) != 0) continue;
                if (received == SIGHUP) {
                    onReload();
                } else {
                    onStop();
                }
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

bool StandardOutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

}  // namespace vorna
