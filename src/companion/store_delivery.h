// Storing one incoming message in an account's directory of the mail store, as the mail
// server does for the list daemon: written under a temporary name, flushed to disk, renamed
// to a unique "*.MSG" name, with CR LF line ends and a "Return-Path:" line; then RECEIVED
// is posted. The result is an exit code of sysexits.h, which MTAs understand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "companion/companion_settings.h"

namespace vorna {

inline constexpr int kExitStored = 0;
inline constexpr int kExitUsage = 64;      // EX_USAGE
inline constexpr int kExitDataError = 65;  // EX_DATAERR: over the size limit
inline constexpr int kExitNoUser = 67;     // EX_NOUSER: neither a list nor the administrator
inline constexpr int kExitTempFail = 75;   // EX_TEMPFAIL: the MTA keeps the message, retries
inline constexpr size_t kHeaderLookahead = 64 * 1024;  // read before the first write
inline constexpr int kStoreNameTries = 100;

struct StoreOutcome {
    int exitCode = kExitTempFail;
    std::string problem;  // one line for standard error when exitCode is not 0
    std::string path;     // the stored "*.MSG" file
};

// Reads the message from the descriptor to its end and stores it for the account. sender:
// the envelope sender (empty for the null sender), or none when unknown.
StoreOutcome StoreMessage(const CompanionSettings& settings, std::string_view account,
                          const std::optional<std::string>& sender, int input);

}  // namespace vorna
