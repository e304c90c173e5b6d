// Named events as mmap'd files holding a process-shared robust mutex, a condition variable,
// the posted state and a generation count that lets a pulse wake current waiters.
#include "platform/named_event.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace vorna {

namespace {

constexpr uint32_t kEventMagic = 0x56454E54;  // "VENT"
constexpr const char* kDefaultEventsDirectory = "/dev/shm/vorna";

int LockMutex(pthread_mutex_t* mutex) {
    int result = pthread_mutex_lock(mutex);
    if (result == EOWNERDEAD) {
        pthread_mutex_consistent(mutex);
        result = 0;
    }
    return result;
}

}  // namespace

struct NamedEvent::Shared {
    uint32_t magic;
    uint32_t posted;
    uint64_t generation;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

std::string EventsDirectory() {
    const char* configured = std::getenv("VORNA_EVENTS");
    std::string dir =
        (configured != nullptr && *configured != '\0') ? configured : kDefaultEventsDirectory;
    mkdir(dir.c_str(), 0700);
    return dir;
}

std::string EventFilePath(std::string_view eventName) {
    std::string file;
    for (char c : eventName) {
        if (c == '\\' || c == '/') {
            if (!file.empty()) file += '.';
        } else {
            file += c;
        }
    }
    return EventsDirectory() + "/" + file;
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
        fd_ = other.fd_;
        other.shared_ = nullptr;
        other.fd_ = -1;
    }
    return *this;
}

bool NamedEvent::OpenOrCreate(std::string_view eventName) {
    Close();
    std::string path = EventFilePath(eventName);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The first side to lock the file initialises it; the lock makes the others wait.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return false;
        }
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0;
    if (ok && static_cast<size_t>(info.st_size) < sizeof(Shared))
        ok = ftruncate(fd, sizeof(Shared)) == 0;
    void* mapped =
        ok ? mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (mapped == MAP_FAILED) {
        flock(fd, LOCK_UN);
        close(fd);
        return false;
    }
    auto* shared = static_cast<Shared*>(mapped);
    if (shared->magic != kEventMagic) {
        pthread_mutexattr_t mutexAttributes;
        pthread_mutexattr_init(&mutexAttributes);
        pthread_mutexattr_setpshared(&mutexAttributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&mutexAttributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&shared->mutex, &mutexAttributes);
        pthread_mutexattr_destroy(&mutexAttributes);
        pthread_condattr_t conditionAttributes;
        pthread_condattr_init(&conditionAttributes);
        pthread_condattr_setpshared(&conditionAttributes, PTHREAD_PROCESS_SHARED);
        pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC);
        pthread_cond_init(&shared->condition, &conditionAttributes);
        pthread_condattr_destroy(&conditionAttributes);
        shared->posted = 0;
        shared->generation = 0;
        __atomic_store_n(&shared->magic, kEventMagic, __ATOMIC_RELEASE);
    }
    flock(fd, LOCK_UN);
    shared_ = shared;
    fd_ = fd;
    return true;
}

void NamedEvent::Close() {
    if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
    if (fd_ >= 0) close(fd_);
    shared_ = nullptr;
    fd_ = -1;
}

bool NamedEvent::Post() {
    if (shared_ == nullptr || LockMutex(&shared_->mutex) != 0) return false;
    shared_->posted = 1;
    ++shared_->generation;
    pthread_cond_broadcast(&shared_->condition);
    pthread_mutex_unlock(&shared_->mutex);
    return true;
}

bool NamedEvent::Reset() {
    if (shared_ == nullptr || LockMutex(&shared_->mutex) != 0) return false;
    shared_->posted = 0;
    pthread_mutex_unlock(&shared_->mutex);
    return true;
}

bool NamedEvent::Pulse() {
    return Post() && Reset();
}

bool NamedEvent::IsPosted() {
    if (shared_ == nullptr || LockMutex(&shared_->mutex) != 0) return false;
    bool posted = shared_->posted != 0;
    pthread_mutex_unlock(&shared_->mutex);
    return posted;
}

uint64_t NamedEvent::PostCount() {
    if (shared_ == nullptr || LockMutex(&shared_->mutex) != 0) return 0;
    uint64_t count = shared_->generation;
    pthread_mutex_unlock(&shared_->mutex);
    return count;
}

bool NamedEvent::Wait(int64_t milliseconds) {
    if (shared_ == nullptr || LockMutex(&shared_->mutex) != 0) return false;
    timespec deadline{};
    if (milliseconds >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += (milliseconds % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
    }
    uint64_t startGeneration = shared_->generation;
    bool woken = true;
    while (shared_->posted == 0 && shared_->generation == startGeneration) {
        int result = milliseconds >= 0
                         ? pthread_cond_timedwait(&shared_->condition, &shared_->mutex, &deadline)
                         : pthread_cond_wait(&shared_->condition, &shared_->mutex);
        if (result == EOWNERDEAD) {
            pthread_mutex_consistent(&shared_->mutex);
        } else if (result == ETIMEDOUT) {
            woken = shared_->posted != 0 || shared_->generation != startGeneration;
            break;
        }
    }
    pthread_mutex_unlock(&shared_->mutex);
    return woken;
}

}  // namespace vorna
