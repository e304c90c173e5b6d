// Transaction log contexts and lines: each context has its own lock, held both by the
// writers of lines and by SetLogTargets, so a change of targets never meets a line
// half-written. The log's own context "*******" reports starts and stops.
#include "platform/log.h"

#include <mutex>
#include <set>

#include "platform/conversions.h"
#include "platform/dates.h"
#include "platform/log_internal.h"
#include "platform/screen.h"

namespace vorna {

class LogContext {
  public:
    std::mutex mutex;
    bool configured = false;  // SetLogTargets has run since the last switch-off
    uint32_t level = 0;
    std::string fileName;  // as last asked for
    bool disk = false;
    bool screen = false;
    bool pipe = false;
    bool syslog = false;
    std::shared_ptr<logtargets::LogFile> file;
};

namespace {

constexpr const char* kOwnIdentity = "*******";

struct LogModule {
    std::mutex contextsMutex;  // taken before any context's mutex
    std::set<LogContext*> contexts;
    LogContext own;  // reports starts and stops of logging
    LogIdentity ownIdentity;

    LogModule() { ownIdentity = LogIdentity{&own, kOwnIdentity}; }
};

LogModule& Module() {
    static LogModule* module = new LogModule;  // tasks may log up to the end of the process
    return *module;
}

// With the context's mutex held.
void ApplyTargetsLocked(LogContext& c, std::string_view fileName, uint32_t level) {
    bool wantDisk = (level & 1) != 0 && !fileName.empty();
    if (c.file && !(wantDisk && logtargets::SameLogFile(*c.file, fileName)))
        logtargets::DetachLogFile(c.file);
    c.disk = false;
    c.level = level;
    c.fileName = std::string(fileName);
    if (wantDisk && !c.file) c.file = logtargets::AttachLogFile(fileName);

    bool wantPipe = (level & 4) != 0;
    if (wantPipe && !c.pipe) logtargets::PipeUserAdded();
    if (!wantPipe && c.pipe) logtargets::PipeUserRemoved();
    bool wantSyslog = (level & 8) != 0;
    if (wantSyslog && !c.syslog) logtargets::SyslogUserAdded();
    if (!wantSyslog && c.syslog) logtargets::SyslogUserRemoved();

    c.disk = c.file != nullptr;
    c.screen = (level & 2) != 0;
    c.pipe = wantPipe;
    c.syslog = wantSyslog;
}

void SwitchOff(LogContext& c) {
    std::lock_guard<std::mutex> hold(c.mutex);
    ApplyTargetsLocked(c, "", 0);
    c.configured = false;
}

// Control bytes from outside input must not reach a terminal or a log reader: they show
// as "?", and so does a control character of the C1 range in UTF-8 form.
void AppendPrintable(std::string& line, std::string_view text) {
    for (size_t i = 0; i < text.size() && line.size() < kLogLineLimit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            line += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            line += '?';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            line += '?';
            ++i;
        } else {
            line += static_cast<char>(c);
        }
    }
}

}  // namespace

void LogContextCloser::operator()(LogContext* context) const {
    if (context == nullptr) return;
    LogModule& m = Module();
    {
        std::lock_guard<std::mutex> hold(m.contextsMutex);
        m.contexts.erase(context);
    }
    SwitchOff(*context);
    delete context;
}

LogContextPtr LogContextCreate() {
    LogContextPtr context(new LogContext);
    LogModule& m = Module();
    std::lock_guard<std::mutex> hold(m.contextsMutex);
    m.contexts.insert(context.get());
    return context;
}

void LogContextClose(LogContextPtr& context) {
    context.reset();
}

void SetLogTargets(LogContext* context, std::string_view logFileName, uint32_t level) {
    if (context == nullptr) return;
    level &= 15;
    logFileName = logFileName.substr(0, kLogFileNameLimit);
    LogModule& m = Module();
    std::lock_guard<std::mutex> hold(context->mutex);
    if (context->configured && context->level == level &&
        EqualsNoCase(context->fileName, logFileName))
        return;
    if (context != &m.own) {
        // The log's own context follows level changes only, so its start and stop lines
        // stay on the file they began on when only the file name changes.
        uint32_t ownLevel;
        {
            std::lock_guard<std::mutex> holdOwn(m.own.mutex);
            ownLevel = m.own.level;
        }
        if (ownLevel != level) {
            if (level == 0) LogLine(m.ownIdentity, "Transaction logging stopped");
            SetLogTargets(&m.own, logFileName, level);
            if (level > 0) LogLine(m.ownIdentity, "Transaction logging started or restarted");
        }
    }
    ApplyTargetsLocked(*context, logFileName, level);
    context->configured = true;
}

LogIdentity LogIdentityCreate(LogContext* context, std::string_view name) {
    return LogIdentity{context, std::string(name.substr(0, kLogIdentityNameLimit))};
}

void LogIdentityDiscard(LogIdentity& identity) {
    identity = LogIdentity{};
}

void LogLine(const LogIdentity& identity, std::string_view text) {
    if (identity.context == nullptr) return;
    LogContext& c = *identity.context;
    std::lock_guard<std::mutex> hold(c.mutex);
    if (c.level == 0) return;
    std::string line = LogTimestamp();
    line += ' ';
    AppendPrintable(line, identity.name);
    AppendPrintable(line, "  ");
    AppendPrintable(line, text);
    if (c.disk) logtargets::WriteToLogFile(*c.file, line);
    if (c.screen) {
        LockHolder holdScreen(ScreenLock());
        ScreenWrite(line);
        ScreenNewLine();
    }
    if (c.pipe) logtargets::PipeQueueLine(line);
    if (c.syslog) logtargets::SyslogSend(line);
}

void LogList(const LogIdentity& identity, std::string_view lead,
             const std::vector<std::string>& items) {
    // The date, the time and a blank; the identity and two blanks; the pipe's limit is
    // the smallest of the targets'.
    size_t prefix = LogTimestamp().size() + 1 + identity.name.size() + 2;
    size_t room = kLogPipeLineLimit > prefix ? kLogPipeLineLimit - prefix : 0;
    std::string line(lead);
    bool empty = true;
    for (const std::string& item : items) {
        size_t added = (empty ? 0 : 2) + item.size();
        if (!empty && line.size() + added > room) {
            LogLine(identity, line);
            line.assign(lead);
            empty = true;
        }
        if (!empty) line += ", ";
        line += item;
        empty = false;
    }
    if (!empty) LogLine(identity, line);
}

void LogShutdown() {
    LogModule& m = Module();
    LogLine(m.ownIdentity, "Transaction logging closing down");
    {
        std::lock_guard<std::mutex> hold(m.contextsMutex);
        for (LogContext* context : m.contexts) SwitchOff(*context);
        SwitchOff(m.own);
    }
    logtargets::PipeShutdown();
    logtargets::FlushAllLogFiles();
    ScreenRestore();
}

void FlushLogFiles() {
    logtargets::FlushAllLogFiles();
}

size_t LogFileCount() {
    return logtargets::LiveLogFiles();
}

size_t LogFlushTaskCount() {
    return logtargets::RunningFlushTasks();
}

}  // namespace vorna
