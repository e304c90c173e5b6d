// POSIX side of the configuration store's files: the writer lock, bounded reads, and the
// crash-safe replace (a save that fails anywhere leaves the old file as it was).
#include "platform/config_file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace vorna {

namespace {

constexpr int kTempNameAttempts = 100000;  // candidate temporary names that may be taken

std::string ErrorText(int error) {
    return std::strerror(error);
}

void CloseQuietly(int fd) {
    if (fd >= 0) close(fd);
}

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads from fd to its end, at most kConfigFileLimit bytes.
bool ReadAll(int fd, std::string& content, std::string& reason) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        reason = ErrorText(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        reason = "it is a directory";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > kConfigFileLimit) {
        reason = "it is larger than " + std::to_string(kConfigFileLimit) + " bytes";
        return false;
    }
    content.clear();
    content.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = ErrorText(errno);
            return false;
        }
        if (n == 0) return true;
        if (content.size() + static_cast<size_t>(n) > kConfigFileLimit) {
            reason = "it is larger than " + std::to_string(kConfigFileLimit) + " bytes";
            return false;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

// Another program (vornactl, or the daemon) holds a store only for one short change, so a
// held file is waited for until the deadline before it counts as in use: both changes then
// survive. The pauses grow from 1 ms to 20 ms, so a short hold costs little.
bool TakeWriteLock(int fd, std::chrono::steady_clock::time_point deadline) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    long pauseMs = 1;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = EAGAIN;
            return false;
        }
        long ms = std::min<long>(pauseMs, static_cast<long>(left.count()));
        struct timespec pause {
            ms / 1000, (ms % 1000) * 1000000L
        };
        nanosleep(&pause, nullptr);
        pauseMs = std::min<long>(pauseMs * 2, 20);
    }
}

// The path without its last four characters, never cutting into the directory part.
std::string TempStem(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    size_t cut = path.size() >= baseStart + 4 ? path.size() - 4 : baseStart;
    return path.substr(0, cut);
}

}  // namespace

class StoreFileOpener {
  public:
    static void Adopt(StoreFileLock& lock, int fd, dev_t device, ino_t inode) {
        lock.fd_ = fd;
        lock.device_ = device;
        lock.inode_ = inode;
    }
};

StoreFileLock::~StoreFileLock() {
    CloseQuietly(fd_);
}

StoreFileLock::StoreFileLock(StoreFileLock&& other) noexcept
    : fd_(other.fd_), device_(other.device_), inode_(other.inode_) {
    other.fd_ = -1;
}

StoreFileLock& StoreFileLock::operator=(StoreFileLock&& other) noexcept {
    if (this != &other) {
        CloseQuietly(fd_);
        fd_ = other.fd_;
        device_ = other.device_;
        inode_ = other.inode_;
        other.fd_ = -1;
    }
    return *this;
}

StoreOpenResult OpenStoreFileLocked(std::string_view name, bool createNew, OpenedStoreFile& out,
                                    std::string& reason, std::chrono::milliseconds lockWait) {
    std::string path = PosixPath(name);
    // Every writer that saves while we wait replaces the file we opened: with many writers
    // in a row that happens again and again, so only the deadline ends the attempts.
    auto deadline = std::chrono::steady_clock::now() + lockWait;
    for (;;) {
        int fd =
            createNew ? CreatePrivateFile(path.c_str(), O_RDWR) : OpenRetrying(path, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT && !createNew) return StoreOpenResult::Missing;
            reason = ErrorText(errno);
            return StoreOpenResult::Failed;
        }
        if (!TakeWriteLock(fd, deadline)) {
            int error = errno;
            close(fd);
            if (error == EAGAIN || error == EACCES) return StoreOpenResult::InUse;
            reason = "cannot lock it: " + ErrorText(error);
            return StoreOpenResult::Failed;
        }
        // A writer that saved between our open and our lock renamed a new file into
        // place; the locked one is then stale, so start again on the new one.
        struct stat opened, named;
        if (fstat(fd, &opened) != 0) {
            reason = ErrorText(errno);
            close(fd);
            return StoreOpenResult::Failed;
        }
        if (stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino) {
            close(fd);
            createNew = false;
            if (std::chrono::steady_clock::now() >= deadline) {
                reason = "it keeps being replaced";
                return StoreOpenResult::Failed;
            }
            continue;
        }
        StoreFileLock lock;
        StoreFileOpener::Adopt(lock, fd, opened.st_dev, opened.st_ino);
        if (!ReadAll(fd, out.content, reason)) return StoreOpenResult::Failed;
        out.lock = std::move(lock);
        out.path = std::move(path);
        return StoreOpenResult::Opened;
    }
}

bool ReadStoreFile(std::string_view name, std::string& content, std::string& reason) {
    reason.clear();
    int fd = OpenRetrying(PosixPath(name), O_RDONLY, 0);
    if (fd < 0) {
        if (errno != ENOENT) reason = ErrorText(errno);
        return false;
    }
    bool ok = ReadAll(fd, content, reason);
    close(fd);
    return ok;
}

bool StoreFileIdentity(const std::string& path, dev_t& device, ino_t& inode) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    device = info.st_dev;
    inode = info.st_ino;
    return true;
}

bool ReplaceStoreFile(const std::string& path, std::string_view content, std::string& reason) {
    std::string stem = TempStem(path);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
        temp = stem + StoreTempNameCounter().Next() + ".TMP";
        fd = CreatePrivateFile(temp.c_str(), O_WRONLY);
        if (fd < 0 && errno != EEXIST) {
            reason = "cannot create " + temp + ": " + ErrorText(errno);
            return false;
        }
    }
    if (fd < 0) {
        reason = "no free temporary name beside " + path;
        return false;
    }
    auto fail = [&](const std::string& what, int error) {
        reason = what + " " + temp + ": " + ErrorText(error);
        CloseQuietly(fd);
        unlink(temp.c_str());
        return false;
    };
    if (!WriteAll(fd, content)) return fail("cannot write", errno);
    // The new file keeps the old one's owner, so a run as root does not take it over.
    struct stat old;
    if (stat(path.c_str(), &old) == 0) (void)!fchown(fd, old.st_uid, old.st_gid);
    if (fsync(fd) != 0) return fail("cannot flush", errno);
    int closing = close(fd);
    fd = -1;
    if (closing != 0) return fail("cannot close", errno);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temp.c_str());
        reason = "cannot rename " + temp + " to " + path + ": " + ErrorText(error);
        return false;
    }
    // The rename itself reaches the disk with the directory.
    int directory = OpenRetrying(DirectoryName(path), O_RDONLY | O_DIRECTORY, 0);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return true;
}

size_t RemoveStoreTemporaryFiles(const std::string& path) {
    std::string stem = TempStem(path);
    size_t slash = stem.rfind('/');
    std::string directory = slash == std::string::npos ? "." : stem.substr(0, slash + 1);
    std::string prefix = slash == std::string::npos ? stem : stem.substr(slash + 1);
    auto isCounter = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); };
    std::vector<std::string> stale;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name.size() != prefix.size() + 12 || !name.starts_with(prefix) ||
                !name.ends_with(".TMP"))
                continue;
            std::string_view counter = name.substr(prefix.size(), 8);
            if (!std::all_of(counter.begin(), counter.end(), isCounter)) continue;
            stale.emplace_back(name);
        }
        closedir(dir);
    }
    size_t removed = 0;
    for (const std::string& name : stale) {
        std::string file = (slash == std::string::npos ? "" : directory) + name;
        struct stat info;
        if (lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && unlink(file.c_str()) == 0)
            ++removed;
    }
    return removed;
}

std::string TempNameCounter::Next() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string result(digits_, sizeof digits_);
    for (int i = static_cast<int>(sizeof digits_) - 1; i >= 0; --i) {
        char& digit = digits_[i];
        if (digit == '9') {
            digit = 'A';
            break;
        }
        if (digit != 'Z') {
            ++digit;
            break;
        }
        digit = '0';  // carry into the next digit on the left; out of the leftmost, dropped
    }
    return result;
}

TempNameCounter& StoreTempNameCounter() {
    static TempNameCounter counter;
    return counter;
}

}  // namespace vorna
