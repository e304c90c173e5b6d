// The daemon process: start-up order, the watcher tasks on the named events, the main loop
// over the administrator's mailbox and the orderly stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorna {

inline constexpr const char* kProductName = "Vorna Vorna ";
inline constexpr uint32_t kDefaultAdminCheckIntervalMs = 1800u * 1000u;

// Runs the daemon; returns the process exit code.
int RunVorna(const std::vector<std::string>& arguments);

// Process-wide state read by every loop.
bool ShutdownRequested();
bool LocalMode();
void SetLocalMode(bool local);
bool ExtraDetail();
uint32_t AdminCheckIntervalMs();
void SetAdminCheckIntervalMs(uint32_t milliseconds);
// Ends the main loop's wait early (one count per call).
void WakeMainLoop();

}  // namespace vorna
