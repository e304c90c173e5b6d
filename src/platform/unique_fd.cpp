// The descriptor owner and the write/open loops every module shares.
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorna {

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool UniqueFd::Close() {
    if (fd_ < 0) return true;
    int result = ::close(std::exchange(fd_, -1));
    return result == 0;
}

bool WriteAll(int fd, const void* data, size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

int OpenRetrying(const char* path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int CreatePrivateFile(const char* path, int flags) {
    int fd = OpenRetrying(path, flags | O_CREAT | O_EXCL, kPrivateFileMode);
    // The umask can only take bits away; one that took the owner's would leave a file the
    // daemon cannot use again, so the mode is set outright.
    if (fd >= 0 && fchmod(fd, kPrivateFileMode) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(path);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace vorna
