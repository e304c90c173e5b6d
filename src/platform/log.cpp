// Stand-in transaction log: plain lines on standard output for the screen target, until
// the full log with its disk, pipe and syslog targets replaces it.
#include "platform/log.h"

#include <cstdio>
#include <mutex>

#include "text/dates.h"

namespace vorna {

class LogContext {
public:
    std::mutex mutex;
    uint32_t level = 0;
    std::string fileName;
};

void LogContextCloser::operator()(LogContext* context) const { delete context; }

LogContextPtr LogContextCreate() { return LogContextPtr(new LogContext); }

void LogContextClose(LogContextPtr& context) { context.reset(); }

void SetLogTargets(LogContext* context, std::string_view logFileName, uint32_t level) {
    if (context == nullptr) return;
    std::lock_guard<std::mutex> hold(context->mutex);
    context->level = level & 15;
    context->fileName = std::string(logFileName);
}

LogIdentity LogIdentityCreate(LogContext* context, std::string_view name) {
    return LogIdentity{context, std::string(name.substr(0, kLogIdentityNameLimit))};
}

void LogIdentityDiscard(LogIdentity& identity) { identity = LogIdentity{}; }

void LogLine(const LogIdentity& identity, std::string_view text) {
    if (identity.context == nullptr) return;
    static std::mutex screen;
    std::lock_guard<std::mutex> hold(identity.context->mutex);
    if ((identity.context->level & 2) == 0) return;
    std::string line = LogTimestamp() + " " + identity.name + "  " + std::string(text);
    if (line.size() > kLogLineLimit) line.resize(kLogLineLimit);
    std::lock_guard<std::mutex> holdScreen(screen);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace vorna
