// The earlier layout, made with the real pthread calls so that the dead waiter is counted
// exactly as it was by those builds.
#include "support/old_event_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace vorna::test {

namespace {

// The field order is the file's layout: magic first, then the counters, then the pthread objects;
// sizeof of this struct is the file size.
struct OldShared {
    uint32_t magic;
    uint32_t posted;
    uint64_t generation;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

}  // namespace

unsigned long OldLayoutEventFileSize() {
    return sizeof(OldShared);
}

bool WriteOldLayoutEventFile(const std::string& path, bool withDeadWaiter) {
    // Any old file is removed first, because O_EXCL makes open fail when the path exists.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, sizeof(OldShared)) == 0;
    // ftruncate gives the file the struct's size before mapping; the descriptor is closed right
    // after, since the shared mapping stays valid and its writes reach the file.
    void* mapped = ok ? mmap(nullptr, sizeof(OldShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
    close(fd);
    if (mapped == MAP_FAILED) return false;
    auto* shared = static_cast<OldShared*>(mapped);
    pthread_mutexattr_t mutexAttributes;
    pthread_mutexattr_init(&mutexAttributes);
    pthread_mutexattr_setpshared(&mutexAttributes, PTHREAD_PROCESS_SHARED);
    // Robust: if a process dies holding the mutex, the next lock returns EOWNERDEAD instead of
    // blocking.
    pthread_mutexattr_setrobust(&mutexAttributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&shared->mutex, &mutexAttributes);
    pthread_condattr_t conditionAttributes;
    pthread_condattr_init(&conditionAttributes);
    pthread_condattr_setpshared(&conditionAttributes, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC);
    pthread_cond_init(&shared->condition, &conditionAttributes);
    shared->posted = 0;
    shared->generation = 0;
    // The magic is written only after the mutex and the condition variable are initialised.
    shared->magic = kOldEventMagic;
    if (withDeadWaiter) {
        pid_t child = fork();
        // The child locks, sets the mark, and waits for ever; pthread_cond_wait releases the mutex
        // and records the child as a waiter in the shared condition variable.
        if (child == 0) {
            pthread_mutex_lock(&shared->mutex);
            shared->generation = 1;  // "I am about to wait"
            while (true) pthread_cond_wait(&shared->condition, &shared->mutex);
        }
        ok = child > 0;
        // The child holds the mutex until pthread_cond_wait releases it: once it is ours
        // and the mark is set, the child waits.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool waiting = false;
        while (ok && !waiting && std::chrono::steady_clock::now() < end) {
            // EOWNERDEAD means the child died holding the mutex; pthread_mutex_consistent makes it
            // usable again.
            if (pthread_mutex_lock(&shared->mutex) == EOWNERDEAD)
                pthread_mutex_consistent(&shared->mutex);
            // Seeing generation 1 under the lock means the child marked it and then released the
            // mutex, which it only does inside pthread_cond_wait, so it is waiting.
            waiting = shared->generation == 1;
            pthread_mutex_unlock(&shared->mutex);
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (child > 0) {
            // SIGKILL kills the child in the middle of its wait, leaving it counted as a waiter;
            // waitpid reaps it.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        // False when fork failed or the mark was not seen within ten seconds.
        ok = ok && waiting;
    }
    munmap(mapped, sizeof(OldShared));
    return ok;
}

}  // namespace vorna::test
