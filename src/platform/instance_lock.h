// One daemon per data directory: an exclusive lock on a file there, held for the process's
// lifetime, with the holder's PID written into it so a second start can name it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace vorna {

inline constexpr const char* kInstanceLockFile = "vorna.lock";

// The PID of the process that holds the lock on the file, when one does (0 when it holds
// it but its PID cannot be read); nothing when the file is missing or nobody holds it.
std::optional<long> InstanceLockHolder(std::string_view path);

// Asks the process to reload (SIGHUP), as the daemon's unit does. False with the reason
// when it may not be signalled or is gone.
[[nodiscard]] bool AskProcessToReload(long pid, std::string& reason);

class InstanceLock {
  public:
    // Takes the lock on the file (created 0600 when missing). False when another process
    // holds it (holderPid then names it, 0 when unknown) or the file cannot be opened
    // (reason says why).
    [[nodiscard]] bool Acquire(std::string_view path, long& holderPid, std::string& reason);
    bool Held() const { return fd_.IsOpen(); }

  private:
    UniqueFd fd_;  // the lock goes with the descriptor
};

}  // namespace vorna
