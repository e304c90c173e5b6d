// Files of the configuration store (src/config): opening a store file with the writer
// lock held for as long as its tree lives, bounded whole-file reads, and saving that never
// loses the old file (temporary file in the same directory, synced, renamed over the old
// one). Only the configuration store uses them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace vorna {

// Most bytes a store file may have.
inline constexpr size_t kConfigFileLimit = size_t{256} << 20;

// Eight base-36 digits (0-9, A-Z) naming temporary files; advanced after each use, a
// carry out of the leftmost digit is dropped. Thread-safe.
class TempNameCounter {
  public:
    std::string Next();

  private:
    std::mutex mutex_;
    char digits_[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
};

// The process-wide counter used for every store save.
TempNameCounter& StoreTempNameCounter();

// An open descriptor of a store file that holds the open-file-description write lock
// (the file layer's writer exclusion). Move-only; closing releases the lock.
class StoreFileLock {
  public:
    StoreFileLock() = default;
    ~StoreFileLock();
    StoreFileLock(StoreFileLock&& other) noexcept;
    StoreFileLock& operator=(StoreFileLock&& other) noexcept;
    StoreFileLock(const StoreFileLock&) = delete;
    StoreFileLock& operator=(const StoreFileLock&) = delete;

    bool Held() const { return fd_ >= 0; }
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }

  private:
    friend class StoreFileOpener;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

enum class StoreOpenResult { Opened, Missing, InUse, Failed };

struct OpenedStoreFile {
    StoreFileLock lock;
    std::string path;     // the POSIX path the file was found under
    std::string content;  // the whole file
};

// How long an open waits for a store another program holds, unless told otherwise.
inline constexpr std::chrono::milliseconds kStoreLockWait{3000};

// Opens (or, with createNew, creates with mode 0600 and fails if it exists) the file of
// a store name, takes the writer lock and reads the file. A held file is waited for up to
// lockWait. InUse: another writer still holds it then. Failed: reason says why (also too
// large, a directory, a read error).
StoreOpenResult OpenStoreFileLocked(std::string_view name, bool createNew, OpenedStoreFile& out,
                                    std::string& reason,
                                    std::chrono::milliseconds lockWait = kStoreLockWait);

// Reads a whole file without the lock (saves rename whole files into place, so a reader
// never sees half of one). False when missing (reason empty) or unreadable (reason set).
[[nodiscard]] bool ReadStoreFile(std::string_view name, std::string& content, std::string& reason);

// Identity of an existing file, to tell two spellings of one file apart from two files.
[[nodiscard]] bool StoreFileIdentity(const std::string& path, dev_t& device, ino_t& inode);

// Puts content in place of the file at path: a temporary file beside it named from the
// path without its last four characters, the store's temporary-name counter and ".TMP",
// created with mode 0600, written, synced and renamed over path; then the directory is
// synced. On failure the old file is untouched, the temporary file is gone, and reason
// says what failed.
[[nodiscard]] bool ReplaceStoreFile(const std::string& path, std::string_view content,
                                    std::string& reason);

// Removes what saves of the file at path left behind when they were killed: regular files
// beside it named as ReplaceStoreFile names its temporary files (symbolic links and other
// names stay). Only with the file's writer lock held. Gives how many went.
size_t RemoveStoreTemporaryFiles(const std::string& path);

}  // namespace vorna
