// The daemon's lock is an open-file-description write lock: it is tested without being
// taken (F_OFD_GETLK), so a look by vornactl never makes a starting daemon fail, and the
// kernel drops it when the daemon ends however it ends.
#include "platform/daemon_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/events_directory_internal.h"

namespace vorna {

namespace {

constexpr size_t kPidTextLimit = 32;

struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

std::optional<pid_t> ReadPid(int fd) {
    char text[kPidTextLimit] = {};
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || value <= 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

// True when a lock is held on the file by another open file description.
bool LockedByOther(int fd) {
    struct flock probe = WholeFile(F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

}  // namespace

DaemonLock::~DaemonLock() {
    if (fd_ < 0) return;
    // The PID goes before the lock does, so nobody reads a stale one as a live daemon.
    if (ftruncate(fd_, 0) != 0) {
        // nothing more to do: the lock goes with the close all the same
    }
    close(fd_);
}

bool DaemonLock::Acquire(pid_t* holder, std::string* problem) {
    if (fd_ >= 0) return true;
    std::string reason;
    UniqueFd dir = OpenEventsDirectory(true, reason);
    UniqueFd file;
    if (dir)
        file = OpenEventsFile(dir.Get(), kDaemonLockName, O_RDWR, true, EventsFileKind::kRegular,
                              reason);
    if (problem != nullptr) *problem = reason;
    if (!file) return false;
    int fd = file.Release();
    struct flock lock = WholeFile(F_WRLCK);
    while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        if (holder != nullptr) *holder = ReadPid(fd).value_or(0);
        close(fd);
        return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

std::optional<pid_t> ListeningDaemon(std::string* problem) {
    std::string reason;
    UniqueFd dir = OpenEventsDirectory(false, reason);
    UniqueFd fd;
    if (dir)
        fd = OpenEventsFile(dir.Get(), kDaemonLockName, O_RDONLY, false, EventsFileKind::kRegular,
                            reason);
    if (problem != nullptr) *problem = reason;
    if (!fd) return std::nullopt;
    std::optional<pid_t> result;
    if (LockedByOther(fd.Get())) result = ReadPid(fd.Get()).value_or(0);
    return result;
}

}  // namespace vorna
