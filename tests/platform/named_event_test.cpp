// Named events: post stays until reset, a pulse wakes only current waiters, and the two
// sides may be different processes that start in either order.
#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

class NamedEvents : public ::testing::Test {
  protected:
    void SetUp() override { setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1); }
    void TearDown() override { unsetenv("VORNA_EVENTS"); }
    test::TempDir dir_;
};

TEST_F(NamedEvents, NameMapsToOneFileInTheEventsDirectory) {
    EXPECT_EQ(EventFilePath(kEventUpdated), dir_ / "events/SEM32.VORNA.UPDATED");
    NamedEvent event;
    ASSERT_TRUE(event.OpenOrCreate(kEventForwardMail));
    EXPECT_TRUE(test::Exists(dir_ / "events/SEM32.PILCOR.FORWARDMAIL"));
}

TEST_F(NamedEvents, PostStaysUntilReset) {
    NamedEvent a, b;
    ASSERT_TRUE(a.OpenOrCreate(kEventUpdated));
    ASSERT_TRUE(b.OpenOrCreate(kEventUpdated));  // a second handle on the same event
    EXPECT_FALSE(b.Wait(10));
    ASSERT_TRUE(a.Post());
    EXPECT_TRUE(b.Wait(10));
    EXPECT_TRUE(b.Wait(10));  // still posted
    EXPECT_TRUE(b.IsPosted());
    ASSERT_TRUE(b.Reset());
    EXPECT_FALSE(a.Wait(10));
}

TEST_F(NamedEvents, PulseWakesWaitersButLeavesTheEventReset) {
    NamedEvent waiterSide, pulser;
    ASSERT_TRUE(waiterSide.OpenOrCreate(kEventForwardMail));
    ASSERT_TRUE(pulser.OpenOrCreate(kEventForwardMail));
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = waiterSide.Wait(10000); });
    // Pulse until the waiter has seen one: a pulse before it blocks passes it by.
    for (int i = 0; i < 250 && !woken; ++i) {
        ASSERT_TRUE(pulser.Pulse());
        std::this_thread::sleep_for(20ms);
    }
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_FALSE(pulser.IsPosted());
    EXPECT_FALSE(waiterSide.Wait(10));  // a pulse is gone once it passed
}

TEST_F(NamedEvents, ClosedEventsFailAtOnce) {
    NamedEvent event;
    EXPECT_FALSE(event.Wait(-1));
    EXPECT_FALSE(event.Post());
    setenv("VORNA_EVENTS", "/proc/no-such-place", 1);
    EXPECT_FALSE(event.OpenOrCreate(kEventShutdown));
}

TEST_F(NamedEvents, WorksAcrossProcessesInEitherOrder) {
    for (bool childCreates : {true, false}) {
        std::string name = childCreates ? "\\SEM32\\TEST\\ONE" : "\\SEM32\\TEST\\TWO";
        NamedEvent here;
        if (!childCreates) {
            ASSERT_TRUE(here.OpenOrCreate(name));
        }
        pid_t child = fork();
        if (child == 0) {
            NamedEvent there;
            if (!there.OpenOrCreate(name)) _exit(2);
            _exit(there.Wait(10000) ? 0 : 1);
        }
        std::this_thread::sleep_for(50ms);
        if (childCreates) {
            ASSERT_TRUE(here.OpenOrCreate(name));
        }
        // Pulse until the child has seen one and ended.
        int status = 0;
        for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i) {
            ASSERT_TRUE(here.Pulse());
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childCreates;
    }
}

}  // namespace
}  // namespace vorna
