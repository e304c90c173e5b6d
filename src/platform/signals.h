// Process signals taken by one thread: SIGINT and SIGTERM ask for a stop, SIGHUP for a
// reload. No asynchronous handler touches program state; SIGPIPE is ignored.
#pragma once

#include <functional>

namespace vorna {

// Blocks the handled signals in the calling thread (and so in every thread started
// after it) and ignores SIGPIPE. Call first thing in main.
void PrepareProcessSignals();

// Starts the thread that waits for the signals and calls onStop or onReload.
[[nodiscard]] bool StartSignalWatcher(std::function<void()> onStop, std::function<void()> onReload);

// True when standard output is a terminal.
bool StandardOutputIsTerminal();

}  // namespace vorna
