// Transaction log: one-line entries, written through a log identity to the targets
// (disk file, screen, pipe, syslog) that the context's level selects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr size_t kLogLineLimit = 285;
inline constexpr size_t kLogIdentityNameLimit = 128;

class LogContext;  // private to the log module
struct LogContextCloser {
    void operator()(LogContext* context) const;
};
using LogContextPtr = std::unique_ptr<LogContext, LogContextCloser>;

// A new context: level 0, no file, every target off.
LogContextPtr LogContextCreate();
void LogContextClose(LogContextPtr& context);

// Applies TransLogFile and TransLevel (taken modulo 16): bit 1 disk, 2 screen, 4 pipe,
// 8 syslog.
void SetLogTargets(LogContext* context, std::string_view logFileName, uint32_t level);

// What a caller logs through: a context and a short name (eight characters by custom)
// that starts every line. A default identity has no context and writes nothing.
struct LogIdentity {
    LogContext* context = nullptr;
    std::string name;
};

LogIdentity LogIdentityCreate(LogContext* context, std::string_view name);
void LogIdentityDiscard(LogIdentity& identity);

void LogLine(const LogIdentity& identity, std::string_view text);

}  // namespace vorna
