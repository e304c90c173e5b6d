// Transaction log: one-line entries, written through a log identity to the targets
// (disk file, screen, pipe, syslog) that the context's level selects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

inline constexpr size_t kLogLineLimit = 285;
inline constexpr size_t kLogPipeLineLimit = 284;
inline constexpr size_t kSyslogDatagramLimit = 1024;
inline constexpr size_t kLogIdentityNameLimit = 128;
inline constexpr size_t kLogFileNameLimit = 512;
inline constexpr int64_t kLogFlushIntervalMs = 60000;

class LogContext;  // private to the log module
struct LogContextCloser {
    void operator()(LogContext* context) const;
};
using LogContextPtr = std::unique_ptr<LogContext, LogContextCloser>;

// A new context: level 0, no file, every target off.
LogContextPtr LogContextCreate();
// Detaches the context from its targets (its log file is flushed when it was the last
// user) and frees it.
void LogContextClose(LogContextPtr& context);

// Applies TransLogFile and TransLevel (taken modulo 16): bit 1 disk, 2 screen, 4 pipe,
// 8 syslog. Safe while other threads log through the same context.
void SetLogTargets(LogContext* context, std::string_view logFileName, uint32_t level);

// What a caller logs through: a context and a short name (eight characters by custom)
// that starts every line. A default identity has no context and writes nothing.
struct LogIdentity {
    LogContext* context = nullptr;
    std::string name;
};

LogIdentity LogIdentityCreate(LogContext* context, std::string_view name);
void LogIdentityDiscard(LogIdentity& identity);

// Writes date, time, identity, two spaces and text (control bytes shown as "?", cut at
// kLogLineLimit) to every target of the identity's context; nothing at level 0.
void LogLine(const LogIdentity& identity, std::string_view text);
// Logs a list of any length (recipients, addresses) whole: lines of lead and the items
// joined by ", ", as many as it takes, each short enough for every target. An item too
// long for a line stands alone on one.
void LogList(const LogIdentity& identity, std::string_view lead,
             const std::vector<std::string>& items);

// The end of the process: logs "Transaction logging closing down", switches every
// context off, stops the pipe task, flushes every log file and gives the terminal its
// whole screen back. Logging may start again afterwards with SetLogTargets.
void LogShutdown();

// Moves the pending lines of every log file into the file now, in the calling thread.
void FlushLogFiles();
// Log files in use; each has its own "trlog update" task while it lives.
size_t LogFileCount();
// "trlog update" tasks running now.
size_t LogFlushTaskCount();

// The log pipe: a FIFO named "TransLog" in the events directory (events_directory.h).
std::string LogPipePath();
// True while a reader holds the log pipe open and lines are passed to it.
bool LogPipeReaderConnected();

// The syslog server, 127.0.0.1 port 514 at start. A dotted address is taken as it is,
// a name is looked up. False when the address cannot be resolved (nothing changes).
[[nodiscard]] bool SetSyslogServer(std::string_view address, uint16_t port = 514);

}  // namespace vorna
