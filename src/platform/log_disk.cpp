// Disk target of the transaction log: lines go to the ".$$$" companion of the log file,
// and one "trlog update" task per log file moves them into it every minute, so the log
// file itself is never held open and may be read, moved or truncated in between.
#include <atomic>
#include <map>
#include <mutex>

#include "platform/conversions.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/log_internal.h"
#include "platform/tasks.h"

namespace vorna::logtargets {

namespace {

constexpr int kFlushUrgency = 3;
constexpr int64_t kStopPollMs = 10;
// A task that has not begun after this long never will; its file is flushed without it.
constexpr int64_t kTaskStartWaitMs = 5000;

enum TaskState : int { kNotStarted, kRunning, kEnded };

std::atomic<size_t> runningTasks{0};

}  // namespace

class LogFile {
  public:
    std::mutex mutex;  // the companion file and its handle
    Semaphore wake{0};
    std::atomic<bool> stopRequest{false};
    std::atomic<int> taskState{kNotStarted};
    FileHandle pending;
    std::string name;
    std::string pendingName;
    int users = 0;  // under the registry mutex
};

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<LogFile>> files;  // by upper-case name
};

Registry& Files() {
    static Registry* registry = new Registry;  // flushing tasks may outlive static destruction
    return *registry;
}

// "VORNA.LOG" goes with "VORNA.$$$". Only a dot of the last name component counts, and
// a log file that itself ends in ".$$$" keeps a companion of its own.
std::string PendingNameFor(const std::string& name) {
    size_t lastSeparator = name.find_last_of("/\\");
    size_t dot = name.rfind('.');
    std::string pending;
    if (dot != std::string::npos && (lastSeparator == std::string::npos || dot > lastSeparator))
        pending = name.substr(0, dot) + ".$$$";
    else
        pending = name + ".$$$";
    if (EqualsNoCase(pending, name)) pending = name + ".$$$";
    return pending;
}

// With the file's mutex held. A companion that cannot be appended stays for the next try.
void FlushLocked(LogFile& file) {
    file.pending.Close();
    if (!FileExists(file.pendingName)) return;
    if (FileAppendCopy(file.pendingName, file.name)) FileDelete(file.pendingName);
}

void Flush(LogFile& file) {
    std::lock_guard<std::mutex> hold(file.mutex);
    FlushLocked(file);
}

void FlushTask(std::shared_ptr<LogFile> file) {
    file->taskState = kRunning;
    ++runningTasks;
    for (;;) {
        (void)file->wake.WaitWithTimeout(kLogFlushIntervalMs);
        Flush(*file);
        if (file->stopRequest) break;
    }
    --runningTasks;
    file->taskState = kEnded;
}

void StopAndFlush(const std::shared_ptr<LogFile>& file) {
    file->stopRequest = true;
    file->wake.Signal();
    int64_t waited = 0;
    while (file->taskState != kEnded) {
        if (file->taskState == kNotStarted && waited >= kTaskStartWaitMs) break;
        DelayMs(kStopPollMs);
        waited += kStopPollMs;
    }
    Flush(*file);
}

}  // namespace

std::shared_ptr<LogFile> AttachLogFile(std::string_view name) {
    if (name.empty()) return nullptr;
    std::string key = ToUpperAscii(name);
    Registry& r = Files();
    std::lock_guard<std::mutex> hold(r.mutex);
    auto found = r.files.find(key);
    if (found != r.files.end()) {
        ++found->second->users;
        return found->second;
    }
    auto file = std::make_shared<LogFile>();
    file->name = std::string(name);  // created as written; later users may spell it otherwise
    file->pendingName = PendingNameFor(file->name);
    file->users = 1;
    r.files.emplace(key, file);
    if (!StartTask([file]() { FlushTask(file); }, kFlushUrgency, "trlog update"))
        file->taskState = kEnded;  // no task: flushes happen on request and at the end
    return file;
}

void DetachLogFile(std::shared_ptr<LogFile>& file) {
    if (!file) return;
    Registry& r = Files();
    // The registry stays locked while the last user's file is flushed, so that a new
    // attach of the same name cannot meet the old task on the same companion file.
    std::lock_guard<std::mutex> hold(r.mutex);
    if (--file->users == 0) {
        r.files.erase(ToUpperAscii(file->name));
        StopAndFlush(file);
    }
    file.reset();
}

bool SameLogFile(const LogFile& file, std::string_view name) {
    return EqualsNoCase(file.name, name);
}

void WriteToLogFile(LogFile& file, std::string_view line) {
    std::lock_guard<std::mutex> hold(file.mutex);
    if (!file.pending) file.pending = FileOpenAppend(file.pendingName);
    if (!file.pending) return;  // lost for this target; the next line tries again
    std::string record(line);
    record += "\r\n";
    (void)file.pending.WriteString(record);
}

void FlushAllLogFiles() {
    Registry& r = Files();
    std::lock_guard<std::mutex> hold(r.mutex);
    for (auto& [key, file] : r.files) Flush(*file);
}

size_t LiveLogFiles() {
    Registry& r = Files();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.files.size();
}

size_t RunningFlushTasks() {
    return runningTasks.load();
}

}  // namespace vorna::logtargets
