// Task kit: first-in first-out wake-up, time-outs and counts, no lost or doubled wake-ups,
// the task limit and the fatal messages.
#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Waits until the semaphore's count shows the given number of queued waiters.
void AwaitWaiters(const Semaphore& s, int waiters) {
    // Count goes one below zero for each queued waiter, so a count of -waiters means that many
    // tasks are blocked. The loop polls for up to about 2 seconds (2000 × 1 ms) before the
    // assertion reports a stall.
    for (int i = 0; i < 2000 && s.Count() != -waiters; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.Count(), -waiters);
}

TEST(Semaphore, SignalsBeforeWaitsAreCounted) {
    Semaphore s(0);
    // Two signals with nobody waiting raise the count to 2, so the two waits that follow return at
    // once and bring it back to 0.
    s.Signal();
    s.Signal();
    s.Wait();
    s.Wait();
    EXPECT_EQ(s.Count(), 0);
}

TEST(Semaphore, WaitersWakeInTheOrderTheyStartedToWait) {
    Semaphore s(0);
    Semaphore done(0);
    std::mutex orderMutex;
    std::vector<int> order;
    // Each waiter is started only after the one before it is queued, so the start order 0..4 is
    // also the queue order.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(StartTask(
            [&, i] {
                s.Wait();
                {
                    std::lock_guard<std::mutex> hold(orderMutex);
                    order.push_back(i);
                }
                done.Signal();
            },
            3, "waiter"));
        AwaitWaiters(s, i + 1);  // task i is queued before task i+1 starts
    }
    for (int i = 0; i < 5; ++i) {
        // Each round gives one signal and waits for the woken task's done. Exactly one more entry
        // is then in order, and it must be the next index in start order.
        s.Signal();
        done.Wait();  // one signal wakes exactly one waiter, the oldest
        std::lock_guard<std::mutex> hold(orderMutex);
        ASSERT_EQ(order.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(order.back(), i);
    }
}

TEST(Semaphore, TimeOutReportsAndLeavesTheCountAlone) {
    Semaphore s(0);
    auto start = std::chrono::steady_clock::now();
    // WaitWithTimeout returns true on time-out. With a zero count both waits time out, and a
    // waiter that gave up must not stay counted, so the count is 0 afterwards.
    EXPECT_TRUE(s.WaitWithTimeout(0));  // 0 ms counts as 1 ms
    EXPECT_TRUE(s.WaitWithTimeout(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(s.Count(), 0);
}

TEST(Semaphore, SignalDuringLongTimedWaitEndsItEarly) {
    Semaphore s(0);
    std::atomic<bool> timedOut{true};
    Semaphore done(0);
    ASSERT_TRUE(StartTask(
        [&] {
            // With a 60-second limit, a false result can only mean that the signal, not the clock,
            // ended the wait.
            timedOut = s.WaitWithTimeout(60000);
            done.Signal();
        },
        3, "timed waiter"));
    // A signal sent before the task is queued would only raise the count and let the wait return
    // at once, so the test first waits for the count to reach -1.
    AwaitWaiters(s, 1);
    s.Signal();
    done.Wait();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(s.Count(), 0);
}

TEST(Semaphore, SignalAfterTheOnlyWaiterTimedOutRaisesTheCount) {
    Semaphore s(0);
    // The only waiter gives up after 5 ms. Its leaving must undo the -1, or the later signal would
    // go to a waiter that no longer exists.
    EXPECT_TRUE(s.WaitWithTimeout(5));
    s.Signal();
    EXPECT_EQ(s.Count(), 1);
    // false means the wait was satisfied, and it takes the signal the count had kept.
    EXPECT_FALSE(s.WaitWithTimeout(1));  // the signal is there for the next wait
    EXPECT_EQ(s.Count(), 0);
}

TEST(Semaphore, ManyThreadsLoseAndDoubleNoWakeUp) {
    constexpr int kTimedWaiters = 4;
    constexpr int kPlainWaiters = 4;
    constexpr int kSignallers = 4;
    constexpr int kPerSignaller = 5000;
    Semaphore s(0);
    std::atomic<int> sent{0};
    std::atomic<int> consumed{0};
    std::atomic<bool> stopTimed{false};
    std::atomic<bool> stopPlain{false};
    std::vector<std::thread> timed, plain, signallers;
    for (int w = 0; w < kTimedWaiters; ++w) {
        timed.emplace_back([&, w] {
            while (!stopTimed) {
                // Even-numbered timed waiters use 1 ms limits and odd ones 20 ms, so time-outs
                // often race with signals. Only a false return counts as a consumed signal.
                if (!s.WaitWithTimeout(w % 2 == 0 ? 1 : 20)) ++consumed;
            }
        });
    }
    for (int w = 0; w < kPlainWaiters; ++w) {
        plain.emplace_back([&] {
            for (;;) {
                s.Wait();
                ++consumed;
                // stopPlain is read only after a wait returns, so each plain waiter needs one more
                // signal to leave. The loop below sends one per plain waiter and adds each to
                // sent.
                if (stopPlain) return;
            }
        });
    }
    for (int g = 0; g < kSignallers; ++g) {
        signallers.emplace_back([&] {
            for (int i = 0; i < kPerSignaller; ++i) {
                ++sent;
                s.Signal();
            }
        });
    }
    for (auto& t : signallers) t.join();
    // A lost wake-up would leave a signal counted while the waiters stay blocked.
    for (int i = 0; i < 10000 && consumed.load() != sent.load(); ++i)
        std::this_thread::sleep_for(1ms);
    // The four signallers send 4 × 5000 = 20000 signals, and consumed must catch up within the
    // poll of up to about 10 s.
    EXPECT_EQ(consumed.load(), sent.load());
    // Timed waiters stop first; a wait they are still in ends by time-out and consumes nothing.
    stopTimed = true;
    for (auto& t : timed) t.join();
    stopPlain = true;
    for (int w = 0; w < kPlainWaiters; ++w) {
        ++sent;
        s.Signal();
    }
    for (auto& t : plain) t.join();
    // Each signal was taken exactly once: none doubled, none left over.
    EXPECT_EQ(consumed.load(), sent.load());
    // A count of 0 means no signal is left over and no waiter is still queued.
    EXPECT_EQ(s.Count(), 0);
}

TEST(Lock, OwnerMayTakeItAgain) {
    Lock lock;
    // The same thread acquires twice, and the lock stays held until both acquisitions are
    // released.
    lock.Acquire();
    lock.Acquire();
    std::atomic<bool> gotIt{false};
    std::thread other([&] {
        LockHolder hold(lock);
        gotIt = true;
    });
    // The sleeps give the other thread time to take the lock if it were wrongly free.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(gotIt);
    lock.Release();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(gotIt);  // still held once
    lock.Release();
    other.join();
    EXPECT_TRUE(gotIt);
}

TEST(Tasks, TheTwoHundredFiftySeventhTaskIsNotStarted) {
    Semaphore release(0);
    Semaphore ended(0);
    int started = 0;
    // Tasks are started until StartTask refuses one, and the ASSERT_LT ends the test if no limit
    // is ever hit.
    while (StartTask(
        [&] {
            release.Wait();
            ended.Signal();
        },
        3, "sleeper")) {
        ++started;
        ASSERT_LT(started, 1000);
    }
    // TaskCount also counts the main task, as the later check for 1 shows.
    EXPECT_EQ(TaskCount(), kMaxTasks);
    // All sleepers are released and each ended signal is awaited, but a task is counted until it
    // fully exits, hence the poll below.
    for (int i = 0; i < started; ++i) release.Signal();
    for (int i = 0; i < started; ++i) ended.Wait();
    for (int i = 0; i < 500 && TaskCount() != 1; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(TaskCount(), 1);
    // Once the slots are free, a new task can be started again.
    EXPECT_TRUE(StartTask([] {}, 3, "again"));
}

TEST(Tasks, NamesAndIdentities) {
    EXPECT_EQ(CurrentTaskName(), "*MAIN*");
    std::string name;
    TaskID id = 0;
    Semaphore done(0);
    ASSERT_TRUE(StartTask(
        [&] {
            name = CurrentTaskName();
            id = CurrentTaskID();
            done.Signal();
        },
        3, "a rather long task name"));
    done.Wait();
    // The task name is cut to its first 16 characters.
    EXPECT_EQ(name, "a rather long ta");  // 16 characters
    EXPECT_NE(id, CurrentTaskID());
    // handoff lives on the test's stack, and the test waits for its done before leaving, so the
    // pointer the task gets stays valid.
    struct Handoff {
        int value = 0;
        Semaphore done{0};
    } handoff;
    ASSERT_TRUE(StartTaskWithArgument<Handoff*>(
        [](Handoff* h) {
            h->value = 7;
            h->done.Signal();
        },
        3, "argument", &handoff));
    handoff.done.Wait();
    EXPECT_EQ(handoff.value, 7);
}

TEST(TasksDeathTest, MissingSemaphoresAreFatal) {
    // The threadsafe style runs each death check in a fresh run of the test binary, which is
    // needed because this process already has running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Wait(nullptr), "Wait on nonexistent semaphore");
    EXPECT_DEATH(Signal(nullptr), "Signal on nonexistent semaphore");
    // The timed wait dies with the same message as the plain wait.
    EXPECT_DEATH((void)WaitWithTimeout(nullptr, 5), "Wait on nonexistent semaphore");
}

}  // namespace
}  // namespace vorna
