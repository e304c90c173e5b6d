// One owner type for file descriptors: closes on destruction, moves, never copies.
#pragma once

#include <cstddef>
#include <utility>

namespace vorna {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    explicit operator bool() const { return IsOpen(); }
    // Gives up ownership without closing.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes the new one.
    void Reset(int fd = -1);
    // Closes now and reports whether close succeeded (a failed close can lose written data).
    [[nodiscard]] bool Close();

  private:
    int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR; false on any other failure.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t count);
// open(2) with O_CLOEXEC, retried on EINTR; -1 on failure.
int OpenRetrying(const char* path, int flags, unsigned mode = 0);

// Files the daemon creates hold mail, passwords or the log: the owner alone may read them.
inline constexpr unsigned kPrivateFileMode = 0600;
// Creates a new file (flags plus O_CREAT and O_EXCL) with exactly kPrivateFileMode,
// whatever the umask; -1 on failure, errno EEXIST when the name is taken.
int CreatePrivateFile(const char* path, int flags);

}  // namespace vorna
