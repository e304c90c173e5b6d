// Named events as small mmap'd files holding a 32-bit generation word that waiters sleep
// on with FUTEX_WAIT (a shared futex: the kernel keys it by file and offset), the posted
// state and a post count. No lock and no waiter count live in the file: a process killed
// at any point leaves nothing that another must wait for, since the kernel forgets a
// dead sleeper, and the worst a death in the middle of Post can do is a late wake-up.
#include "platform/named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/events_directory_internal.h"

namespace vorna {

namespace {

// "VEV2". Files of the earlier layout ("VENT", a process-shared mutex and condition
// variable) are replaced, never used: a dead waiter may be counted in them.
constexpr uint32_t kEventMagic = 0x56455632;
constexpr uint32_t kEventLayout = 2;
constexpr int kOpenTries = 8;

struct EventRecord {
    uint32_t magic;
    uint32_t layout;
    uint32_t generation;  // the futex word: changes with every post
    uint32_t posted;
    uint64_t postCount;
    uint8_t spare[40];
};
static_assert(sizeof(EventRecord) == 64);
using Shared = EventRecord;

std::atomic_ref<uint32_t> Word(uint32_t& word) {
    return std::atomic_ref<uint32_t>(word);
}

std::string FileName(std::string_view eventName) {
    std::string file;
    for (char c : eventName) {
        if (c == '\\' || c == '/') {
            if (!file.empty()) file += '.';
        } else {
            file += c;
        }
    }
    return file;
}

// True when the open file is an event of this layout.
bool IsCurrentLayout(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size != static_cast<off_t>(sizeof(Shared))) return false;
    Shared header{};
    return pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
           header.magic == kEventMagic && header.layout == kEventLayout;
}

// A complete, reset event under a private name, to be renamed into place.
std::string MakeFreshFile(int dir, const std::string& file, std::string& problem) {
    static std::atomic<unsigned> serial{0};
    Shared fresh{};
    fresh.magic = kEventMagic;
    fresh.layout = kEventLayout;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string name = "." + file + ".new." + std::to_string(getpid()) + "." +
                           std::to_string(serial.fetch_add(1));
        UniqueFd fd(
            openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) {
                (void)unlinkat(dir, name.c_str(), 0);  // left by a killed process of this PID
                continue;
            }
            break;
        }
        if (pwrite(fd.Get(), &fresh, sizeof fresh, 0) == static_cast<ssize_t>(sizeof fresh))
            return name;
        (void)unlinkat(dir, name.c_str(), 0);
        break;
    }
    problem = "the event " + file + " cannot be created in " + EventsDirectory() + ": " +
              std::strerror(errno);
    return "";
}

// Puts the fresh file in place where no event exists: never over one another process
// made meanwhile.
bool PlaceNew(int dir, const std::string& fresh, const std::string& file) {
    if (renameat2(dir, fresh.c_str(), dir, file.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) {  // a file system without it
        bool linked = linkat(dir, fresh.c_str(), dir, file.c_str(), 0) == 0;
        (void)unlinkat(dir, fresh.c_str(), 0);
        return linked;
    }
    (void)unlinkat(dir, fresh.c_str(), 0);
    return false;
}

// Replaces a file of another layout. Under a lock on the directory and only while the
// name still holds such a file, so an event that another process just put there is never
// replaced. A process that still maps the old file keeps its own copy untouched.
bool ReplaceOld(int dir, const std::string& file, std::string& problem) {
    while (flock(dir, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    bool done = true;
    UniqueFd current(openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (current && !IsCurrentLayout(current.Get())) {
        std::string fresh = MakeFreshFile(dir, file, problem);
        done = !fresh.empty() && renameat(dir, fresh.c_str(), dir, file.c_str()) == 0;
        if (!done && !fresh.empty()) {
            problem = "the event file " + file +
                      " of an older layout cannot be replaced: " + std::strerror(errno);
            (void)unlinkat(dir, fresh.c_str(), 0);
        }
    }
    (void)flock(dir, LOCK_UN);
    return done;
}

long Futex(uint32_t* word, int operation, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

}  // namespace

struct NamedEvent::Shared : EventRecord {};

std::string EventFilePath(std::string_view eventName) {
    return EventsDirectory() + "/" + FileName(eventName);
}

NamedEvent::~NamedEvent() {
    Close();
}

NamedEvent::NamedEvent(NamedEvent&& other) noexcept {
    *this = std::move(other);
}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) {
        Close();
        shared_ = other.shared_;
        other.shared_ = nullptr;
    }
    return *this;
}

bool NamedEvent::OpenOrCreate(std::string_view eventName, std::string* problem) {
    Close();
    std::string reason;
    std::string file = FileName(eventName);
    UniqueFd dir = OpenEventsDirectory(true, reason);
    for (int attempt = 0; dir && attempt < kOpenTries && shared_ == nullptr; ++attempt) {
        UniqueFd fd =
            OpenEventsFile(dir.Get(), file, O_RDWR, false, EventsFileKind::kRegular, reason);
        if (!fd) {
            if (!reason.empty()) break;  // refused or unreadable: reason says why
            std::string fresh = MakeFreshFile(dir.Get(), file, reason);
            if (fresh.empty()) break;
            (void)PlaceNew(dir.Get(), fresh, file);  // or another process was first: use its
            continue;
        }
        if (!IsCurrentLayout(fd.Get())) {
            if (!ReplaceOld(dir.Get(), file, reason)) break;
            continue;
        }
        void* mapped =
            mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        if (mapped == MAP_FAILED) {
            reason = "the event " + file + " cannot be mapped: " + std::strerror(errno);
            break;
        }
        shared_ = static_cast<NamedEvent::Shared*>(mapped);
    }
    if (shared_ == nullptr && reason.empty())
        reason = "the event " + file + " cannot be opened in " + EventsDirectory();
    if (problem != nullptr) *problem = shared_ != nullptr ? "" : reason;
    return shared_ != nullptr;
}

void NamedEvent::Close() {
    if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
    shared_ = nullptr;
}

bool NamedEvent::Post() {
    if (shared_ == nullptr) return false;
    // Posted first: a waiter that sees the new generation also sees the post.
    Word(shared_->posted).store(1);
    std::atomic_ref<uint64_t>(shared_->postCount).fetch_add(1);
    Word(shared_->generation).fetch_add(1);
    (void)Futex(&shared_->generation, FUTEX_WAKE, INT_MAX, nullptr);
    return true;
}

bool NamedEvent::Reset() {
    if (shared_ == nullptr) return false;
    Word(shared_->posted).store(0);
    return true;
}

bool NamedEvent::Pulse() {
    return Post() && Reset();
}

bool NamedEvent::IsPosted() {
    return shared_ != nullptr && Word(shared_->posted).load() != 0;
}

uint64_t NamedEvent::PostCount() {
    return shared_ == nullptr ? 0 : std::atomic_ref<uint64_t>(shared_->postCount).load();
}

bool NamedEvent::Wait(int64_t milliseconds) {
    if (shared_ == nullptr) return false;
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max<int64_t>(milliseconds, 0));
    uint32_t start = Word(shared_->generation).load();
    for (;;) {
        if (Word(shared_->posted).load() != 0) return true;
        uint32_t now = Word(shared_->generation).load();
        if (now != start) return true;  // a post or a pulse came since the wait began
        timespec limit{};
        if (milliseconds >= 0) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            limit.tv_sec = static_cast<time_t>(ns / 1000000000);
            limit.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        // Sleeps only while the word still holds start; a post in between makes it return.
        (void)Futex(&shared_->generation, FUTEX_WAIT, start, milliseconds >= 0 ? &limit : nullptr);
    }
}

}  // namespace vorna
