// Which daemon serves an installation: the daemon holds a write lock on "vorna.pid" in
// the events directory for its whole life and keeps its PID there, so a second daemon
// refuses to start and vornactl can tell whether anyone listens to the events it posts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vorna {

inline constexpr const char* kDaemonLockName = "vorna.pid";

class DaemonLock {
  public:
    DaemonLock() = default;
    ~DaemonLock();
    DaemonLock(const DaemonLock&) = delete;
    DaemonLock& operator=(const DaemonLock&) = delete;

    // Takes the lock in the events directory and writes this process's PID. False when
    // another daemon holds it (`holder` then names it), or the directory or the file is
    // refused or cannot be made (`problem` then says why).
    [[nodiscard]] bool Acquire(pid_t* holder = nullptr, std::string* problem = nullptr);
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The PID of the daemon that holds the lock of this events directory, if one does. None
// also when the directory or the lock file is refused (`problem` then says why).
std::optional<pid_t> ListeningDaemon(std::string* problem = nullptr);

}  // namespace vorna
