// Task kit implementation: tasks are pthreads with a 256 KB stack, registered in one table;
// semaphores queue their waiters so that each Signal wakes the longest waiter.
#include "platform/tasks.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <thread>
#include <type_traits>

namespace vorna {

namespace {

struct TaskRecord {
    std::string name;
    TaskID id = 0;
    TaskBody body;
};

std::atomic<TaskID> nextTaskID{2};  // 1 is the main task
thread_local TaskID currentTaskID = 0;
thread_local const TaskRecord* currentTask = nullptr;

struct TaskTable {
    std::mutex mutex;
    std::list<std::unique_ptr<TaskRecord>> tasks;  // started tasks; the main task is implicit
};

TaskTable& Table() {
    static TaskTable* table = new TaskTable;  // lives until exit: tasks may outlive statics
    return *table;
}

// The thread that first touches the kit's clock counts as the main task "*MAIN*".
const pthread_t mainThread = pthread_self();

void* RunTask(void* argument) {
    auto* record = static_cast<TaskRecord*>(argument);
    currentTaskID = record->id;
    currentTask = record;
    record->body();
    record->body = nullptr;
    TaskTable& table = Table();
    std::lock_guard<std::mutex> hold(table.mutex);
    table.tasks.remove_if(
        [record](const std::unique_ptr<TaskRecord>& t) { return t.get() == record; });
    return nullptr;
}

size_t TaskStackBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return kTaskStackBytes * 8;  // the sanitizer's redzones need room
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return kTaskStackBytes * 8;
#else
    return kTaskStackBytes;
#endif
#else
    return kTaskStackBytes;
#endif
}

}  // namespace

void FatalError(std::string_view message) {
    std::fflush(stdout);
    std::string line(message);
    line += '\n';
    (void)!write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

// ---- Semaphore ----

struct Semaphore::Waiter {
    std::condition_variable wake;
    bool woken = false;
};

Semaphore::Semaphore(int32_t initialCount) : count_(initialCount < 0 ? 0 : initialCount) {}

Semaphore::~Semaphore() = default;

void Semaphore::Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (--count_ >= 0) return;
    Waiter me;
    queue_.push_back(&me);
    me.wake.wait(hold, [&me] { return me.woken; });
}

void Semaphore::Signal() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (++count_ > 0) return;
    if (queue_.empty()) FatalError("Semaphore Wait failure");
    Waiter* first = queue_.front();
    queue_.pop_front();
    first->woken = true;
    first->wake.notify_one();
}

bool Semaphore::WaitWithTimeout(int64_t milliseconds) {
    if (milliseconds <= 0) milliseconds = 1;
    std::unique_lock<std::mutex> hold(mutex_);
    if (--count_ >= 0) return false;
    Waiter me;
    queue_.push_back(&me);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (me.wake.wait_until(hold, deadline, [&me] { return me.woken; })) return false;
    // Timed out while still queued: give the count back. A signal that dequeued us before
    // we took the lock again has been consumed by this wait, so that counts as woken.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == &me) {
            queue_.erase(it);
            break;
        }
    }
    ++count_;
    return true;
}

int32_t Semaphore::Count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
}

void Wait(Semaphore* semaphore) {
    if (semaphore == nullptr) FatalError("Wait on nonexistent semaphore");
    semaphore->Wait();
}

void Signal(Semaphore* semaphore) {
    if (semaphore == nullptr) FatalError("Signal on nonexistent semaphore");
    semaphore->Signal();
}

bool WaitWithTimeout(Semaphore* semaphore, int64_t milliseconds) {
    if (semaphore == nullptr) FatalError("Wait on nonexistent semaphore");
    return semaphore->WaitWithTimeout(milliseconds);
}

// ---- Tasks ----

namespace {

// Starts the thread of a task record; a joinable one is joined by its Task owner.
bool StartThread(TaskBody body, std::string_view name, bool joinable, pthread_t* threadOut) {
    TaskTable& table = Table();
    std::unique_lock<std::mutex> hold(table.mutex);
    if (static_cast<int>(table.tasks.size()) + 1 >= kMaxTasks) return false;
    auto record = std::make_unique<TaskRecord>();
    record->name = std::string(name.substr(0, kTaskNameLength));
    record->id = nextTaskID++;
    record->body = std::move(body);
    TaskRecord* raw = record.get();
    table.tasks.push_front(std::move(record));

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, TaskStackBytes());
    pthread_attr_setdetachstate(&attributes,
                                joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, RunTask, raw);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        // Reported, so that nobody waits for the end of a task that never ran.
        table.tasks.remove_if(
            [raw](const std::unique_ptr<TaskRecord>& t) { return t.get() == raw; });
        return false;
    }
    if (threadOut != nullptr) *threadOut = thread;
    return true;
}

}  // namespace

bool StartTask(TaskBody body, int urgency, std::string_view name) {
    (void)urgency;  // all threads run at the normal priority
    return StartThread(std::move(body), name, false, nullptr);
}

// ---- Task ----

static_assert(std::is_same_v<pthread_t, unsigned long>, "Task keeps the thread as unsigned long");

Task::~Task() {
    Stop();
}

bool Task::Start(std::function<void(std::stop_token)> body, int urgency, std::string_view name) {
    Stop();
    (void)urgency;  // all threads run at the normal priority
    stop_ = std::stop_source();
    std::stop_token token = stop_.get_token();
    pthread_t thread;
    if (!StartThread([body = std::move(body), token] { body(token); }, name, true, &thread))
        return false;
    thread_ = thread;
    running_ = true;
    return true;
}

void Task::RequestStop() {
    if (running_) stop_.request_stop();
}

void Task::Join() {
    if (!running_) return;
    pthread_join(thread_, nullptr);
    running_ = false;
}

void Task::Stop() {
    RequestStop();
    Join();
}

void DelayMs(int64_t milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

TaskID CurrentTaskID() {
    if (currentTaskID == 0 && pthread_equal(pthread_self(), mainThread)) return 1;
    return currentTaskID;
}

std::string CurrentTaskName() {
    if (currentTask != nullptr) return currentTask->name;
    if (pthread_equal(pthread_self(), mainThread)) return "*MAIN*";
    return {};
}

int TaskCount() {
    TaskTable& table = Table();
    std::lock_guard<std::mutex> hold(table.mutex);
    return static_cast<int>(table.tasks.size()) + 1;
}

}  // namespace vorna
