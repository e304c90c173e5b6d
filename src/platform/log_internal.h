// Private to the transaction log: the three targets that live beside the contexts
// (log files with their flushing tasks, the log pipe, syslog). Not for other modules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorna::logtargets {

// ---- disk (log_disk.cpp) ----
class LogFile;
// The log file of that name (letter case ignored), created with its "trlog update" task
// when no context uses it yet. Null for an empty name.
std::shared_ptr<LogFile> AttachLogFile(std::string_view name);
// Drops one user; the last one stops the task and moves the pending lines into the file.
void DetachLogFile(std::shared_ptr<LogFile>& file);
bool SameLogFile(const LogFile& file, std::string_view name);
// Appends the line and CR LF to the file's ".$$$" companion.
void WriteToLogFile(LogFile& file, std::string_view line);
void FlushAllLogFiles();
size_t LiveLogFiles();
size_t RunningFlushTasks();

// ---- pipe (log_pipe.cpp) ----
void PipeUserAdded();
void PipeUserRemoved();
void PipeQueueLine(std::string_view line);
bool PipeConnected();
// Stops the "pipe output" task and waits for it.
void PipeShutdown();

// ---- syslog (log_syslog.cpp) ----
void SyslogUserAdded();
void SyslogUserRemoved();
void SyslogSend(std::string_view line);
bool SyslogSetServer(std::string_view address, uint16_t port);

}  // namespace vorna::logtargets
