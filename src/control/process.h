// The daemon process: start-up order, the watcher tasks on the named events, the main loop
// over the administrator's mailbox and the orderly stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorna {

// The banner's product name, as the daemon has always shown it.
inline constexpr const char* kProductName = "Vorna Vorna ";
// The name before the version number in "--version".
inline constexpr const char* kVersionName = "Vorna ";

// Runs the daemon; returns the process exit code.
int RunVorna(const std::vector<std::string>& arguments);

// Process-wide state read by every loop.
bool ShutdownRequested();
bool LocalMode();  // from the settings snapshot
bool ExtraDetail();
uint32_t AdminCheckIntervalMs();  // from the settings snapshot
// Ends the main loop's wait early (one count per call).
void WakeMainLoop();

}  // namespace vorna
