// The instance lock; see instance_lock.h. flock() locks belong to the open file, so the
// lock ends with the process however it ends, and a stale file never blocks a start.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"

namespace vorna {

namespace {

// Reads from offset 0 with pread, so the descriptor's position is left alone. At most 31 bytes are
// read, and the zeroed array ends the text for strtol. An empty or failed read gives 0, and
// "4242\n" gives 4242.
long ReadHolderPid(int fd) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace

// A shared lock that succeeds means no process holds the exclusive lock that Acquire takes; it is
// dropped again when fd closes on return. With a running daemon the try fails with EWOULDBLOCK,
// and the PID is read from the file.
std::optional<long> InstanceLockHolder(std::string_view path) {
    std::string posix = PosixPath(path);
    UniqueFd fd(OpenRetrying(posix.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    if (flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;  // nobody holds it
    if (errno != EWOULDBLOCK) return std::nullopt;
    return ReadHolderPid(fd.Get());
}

bool AskProcessToReload(long pid, std::string& reason) {
    // kill with 0 or a negative PID signals a process group, and 1 is init, so only PIDs above 1
    // are signalled.
    if (pid <= 1) {
        reason = "its PID is not known";
        return false;
    }
    if (kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

bool InstanceLock::Acquire(std::string_view path, long& holderPid, std::string& reason) {
    holderPid = 0;
    std::string posix = PosixPath(path);
    UniqueFd fd(OpenRetrying(posix.c_str(), O_RDWR | O_CREAT, 0600));
    if (!fd) {
        reason = std::string(std::strerror(errno));
        return false;
    }
    // The lock is tried before anything is truncated, so a second start never wipes the holder's
    // PID. It then reads that PID from the same file.
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        reason =
            errno == EWOULDBLOCK ? "held by another process" : std::string(std::strerror(errno));
        holderPid = ReadHolderPid(fd.Get());
        return false;
    }
    std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
    // On a failure here fd closes on return, which drops the lock just taken.
    if (ftruncate(fd.Get(), 0) != 0 || !WriteAll(fd.Get(), pid.data(), pid.size())) {
        reason = std::string(std::strerror(errno));
        return false;
    }
    // The lock lives as long as this descriptor stays open.
    fd_ = std::move(fd);
    return true;
}

}  // namespace vorna
