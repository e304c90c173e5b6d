// Task kit: named tasks, recursive locks, counting semaphores with first-in first-out
// wake-up, sleeps. Every long-lived thread of the daemon is started here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace vorna {

// Writes the message as one line on the console and stops the process.
[[noreturn]] void FatalError(std::string_view message);

// A recursive lock: the owner may take it again and releases it as often as it took it.
class Lock {
  public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Acquire() { mutex_.lock(); }
    void Release() { mutex_.unlock(); }

    // For std::lock_guard / std::unique_lock.
    void lock() { Acquire(); }
    void unlock() { Release(); }

  private:
    std::recursive_mutex mutex_;
};

using LockHolder = std::lock_guard<Lock>;

// Counting semaphore. A negative count is the number of queued waiters; each Signal
// wakes the waiter that has waited longest.
class Semaphore {
  public:
    explicit Semaphore(int32_t initialCount = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Wait();
    void Signal();
    // Returns true when the time-out expired without a signal. A time-out of 0 or less
    // counts as 1 ms.
    [[nodiscard]] bool WaitWithTimeout(int64_t milliseconds);

    int32_t Count() const;

  private:
    struct Waiter;
    mutable std::mutex mutex_;
    int32_t count_;
    std::deque<Waiter*> queue_;
};

// Free forms that check for a missing semaphore, as callers holding optional ones need.
void Wait(Semaphore* semaphore);
void Signal(Semaphore* semaphore);
[[nodiscard]] bool WaitWithTimeout(Semaphore* semaphore, int64_t milliseconds);

using TaskBody = std::function<void()>;

inline constexpr int kMaxTasks = 256;  // the main thread counts
inline constexpr size_t kTaskNameLength = 16;
inline constexpr size_t kTaskStackBytes = 262144;

// Starts a named task. False when 256 tasks (with the main one) already run; then
// nothing is started. Urgency 0 is normal; higher values ask for more urgency.
[[nodiscard]] bool StartTask(TaskBody body, int urgency, std::string_view name);

template <typename Argument>
[[nodiscard]] bool StartTaskWithArgument(void (*body)(Argument), int urgency, std::string_view name,
                                         Argument argument) {
    return StartTask([body, argument]() { body(argument); }, urgency, name);
}

// A task owned by the module that starts it. Its body gets a stop token; Stop asks it to
// end and waits until it has (as does the destructor), so no task outlives its owner.
class Task {
  public:
    Task() = default;
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // False when the task cannot start (256 tasks run, or the system refuses a thread).
    [[nodiscard]] bool Start(std::function<void(std::stop_token)> body, int urgency,
                             std::string_view name);
    // Asks the body to end (its token says so); the body wakes itself through a stop
    // callback or its own semaphore.
    void RequestStop();
    // Waits for the end of the body.
    void Join();
    void Stop();
    bool Running() const { return running_; }

  private:
    std::stop_source stop_;
    unsigned long thread_ = 0;  // pthread_t
    bool running_ = false;
};

void DelayMs(int64_t milliseconds);

using TaskID = uint64_t;
TaskID CurrentTaskID();

// Name of the calling task ("*MAIN*" for the main thread), empty for a foreign thread.
std::string CurrentTaskName();

// Number of running tasks, the main one included.
int TaskCount();

}  // namespace vorna
