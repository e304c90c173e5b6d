// Named events: post stays until reset, a pulse wakes only current waiters, and the two
// sides may be different processes that start in either order. A waiter killed at any
// point leaves the event working; files of the earlier layout are replaced; an events
// directory or file that is not this user's own is refused.
#include "platform/named_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <thread>
#include <vector>

#include "support/old_event_file.h"
#include "support/process_probe.h"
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

using Clock = std::chrono::steady_clock;

// A child process that opens the event and waits on it (without limit when ms < 0); its
// exit code is 0 when woken, 1 on a time-out, 2 when the event cannot be opened.
pid_t StartWaiter(const std::string& name, int64_t ms) {
    pid_t child = fork();
    if (child == 0) {
        NamedEvent there;
        if (!there.OpenOrCreate(name)) _exit(2);
        _exit(there.Wait(ms) ? 0 : 1);
    }
    return child;
}

// The exit code of the child, or -1 when it did not end within the time (then killed).
int ExitOf(pid_t child, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void KillWhileWaiting(const std::string& name, int64_t ms) {
    pid_t waiter = StartWaiter(name, ms);
    ASSERT_GT(waiter, 0);
    ASSERT_TRUE(test::WaitUntilAsleep(waiter));
    kill(waiter, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    ASSERT_TRUE(WIFSIGNALED(status));
}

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

// Earlier builds wedged here: a waiter killed in its wait stayed counted in the event file,
// and the post after the next wait never returned.
TEST_F(NamedEvents, WaitersKilledInTheirWaitLeaveTheEventWorking) {
    for (int64_t ms : {int64_t{-1}, int64_t{60000}}) KillWhileWaiting(kEventReceived, ms);
    NamedEvent poster;
    ASSERT_TRUE(poster.OpenOrCreate(kEventReceived));
    for (int round = 0; round < 5; ++round) {
        pid_t waiter = StartWaiter(kEventReceived, 10000);
        ASSERT_TRUE(test::WaitUntilAsleep(waiter));
        auto before = Clock::now();
        ASSERT_TRUE(poster.Pulse());
        EXPECT_LT(Clock::now() - before, 1s);
        EXPECT_EQ(ExitOf(waiter, 10s), 0) << "round " << round;
        KillWhileWaiting(kEventReceived, -1);  // and one more dead waiter each round
    }
    // Timed waits still end on time.
    NamedEvent waiter;
    ASSERT_TRUE(waiter.OpenOrCreate(kEventReceived));
    auto before = Clock::now();
    EXPECT_FALSE(waiter.Wait(200));
    auto took = Clock::now() - before;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
}

// A pulse reaches every process waiting at that moment, and none that waits afterwards.
TEST_F(NamedEvents, APulseWakesTheCurrentWaitersOnly) {
    NamedEvent pulser;
    ASSERT_TRUE(pulser.OpenOrCreate(kEventForwardMail));
    std::vector<pid_t> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(StartWaiter(kEventForwardMail, 20000));
        ASSERT_TRUE(test::WaitUntilAsleep(waiters.back()));
    }
    uint64_t count = pulser.PostCount();
    ASSERT_TRUE(pulser.Pulse());
    EXPECT_EQ(pulser.PostCount(), count + 1);
    for (pid_t waiter : waiters) EXPECT_EQ(ExitOf(waiter, 10s), 0);
    pid_t late = StartWaiter(kEventForwardMail, 300);
    EXPECT_EQ(ExitOf(late, 10s), 1) << "a pulse that passed woke a later waiter";
}

struct OldFileCase {
    const char* label;
    std::string content;  // empty with oldLayout: made by WriteOldLayoutEventFile
    bool oldLayout = false;
    bool deadWaiter = false;
};
void PrintTo(const OldFileCase& c, std::ostream* os) {
    *os << c.label;
}

class ReplacesAnOldFile : public NamedEvents, public ::testing::WithParamInterface<OldFileCase> {};

TEST_P(ReplacesAnOldFile, WithAWorkingEventAndLeavesItsInodeAlone) {
    const OldFileCase& c = GetParam();
    ASSERT_EQ(mkdir((dir_ / "events").c_str(), 0700), 0);
    std::string path = EventFilePath(kEventReceived);
    if (c.oldLayout) {
        ASSERT_TRUE(test::WriteOldLayoutEventFile(path, c.deadWaiter));
    } else {
        test::WriteFile(path, c.content);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
    // Another process still has the old file open: its bytes must stay as they were.
    int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    std::string before = test::ReadFile(path);

    NamedEvent a, b;
    ASSERT_TRUE(a.OpenOrCreate(kEventReceived));
    ASSERT_TRUE(b.OpenOrCreate(kEventReceived));
    EXPECT_FALSE(b.IsPosted());
    EXPECT_EQ(std::filesystem::file_size(path), 64u);
    EXPECT_NE(test::ReadFile(path).substr(0, 4), std::string("TNEV"));
    pid_t waiter = StartWaiter(kEventReceived, 10000);
    ASSERT_TRUE(test::WaitUntilAsleep(waiter));
    ASSERT_TRUE(a.Post());
    EXPECT_EQ(ExitOf(waiter, 10s), 0);
    EXPECT_TRUE(b.Wait(0));

    std::string after(before.size(), '\0');
    ASSERT_EQ(pread(old, after.data(), after.size(), 0), static_cast<ssize_t>(before.size()));
    EXPECT_EQ(after, before);
    close(old);
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "events"))
        EXPECT_EQ(entry.path().filename().string().find(".new."), std::string::npos)
            << "a working file was left: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacesAnOldFile,
    ::testing::Values(OldFileCase{"old layout with a dead waiter", "", true, true},
                      OldFileCase{"old layout", "", true, false}, OldFileCase{"empty file", ""},
                      OldFileCase{"64 bytes of another kind", std::string(64, '\x55')},
                      OldFileCase{"short garbage", "VEV2"}));

// Processes that find the old file at the same moment all end up on one event.
TEST_F(NamedEvents, ProcessesReplacingAtOnceShareOneEvent) {
    ASSERT_EQ(mkdir((dir_ / "events").c_str(), 0700), 0);
    ASSERT_TRUE(test::WriteOldLayoutEventFile(EventFilePath(kEventUpdated), true));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            NamedEvent there;
            if (!there.OpenOrCreate(kEventUpdated)) _exit(2);
            if (write(ready[1], "x", 1) != 1) _exit(3);
            _exit(there.Wait(10000) ? 0 : 1);
        }
        children.push_back(child);
    }
    close(ready[1]);
    char byte;
    for (size_t i = 0; i < children.size(); ++i) ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    NamedEvent here;
    ASSERT_TRUE(here.OpenOrCreate(kEventUpdated));
    ASSERT_TRUE(here.Post());  // stays posted: each child sees it, whenever it waits
    for (pid_t child : children) EXPECT_EQ(ExitOf(child, 15s), 0);
}

struct RefusedCase {
    const char* label;
    void (*plant)(const std::string& events);
    const char* reason;
    bool directoryRefused = false;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.label;
}

class RefusesWhatIsNotOurs : public NamedEvents,
                             public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusesWhatIsNotOurs, WithAReasonAndWithoutTouchingIt) {
    std::string events = dir_ / "events";
    test::WriteFile(dir_ / "VORNA.TNI", "[$SYS]\n[/$SYS]\n");
    GetParam().plant(events);
    NamedEvent event;
    std::string problem;
    EXPECT_FALSE(event.OpenOrCreate(kEventUpdated, &problem));
    EXPECT_NE(problem.find(GetParam().reason), std::string::npos) << problem;
    EXPECT_FALSE(event.Post());
    EXPECT_EQ(CheckEventsDirectory(true, problem), !GetParam().directoryRefused) << problem;
    EXPECT_EQ(test::ReadFile(dir_ / "VORNA.TNI"), "[$SYS]\n[/$SYS]\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusesWhatIsNotOurs,
    ::testing::Values(RefusedCase{"directory 0777",
                                  [](const std::string& events) {
                                      mkdir(events.c_str(), 0700);
                                      chmod(events.c_str(), 0777);
                                  },
                                  "can be written by other users (mode 0777)", true},
                      RefusedCase{"directory a symbolic link",
                                  [](const std::string& events) {
                                      std::filesystem::path real =
                                          std::filesystem::path(events).parent_path();
                                      std::filesystem::create_directory_symlink(real, events);
                                  },
                                  "is a symbolic link", true},
                      RefusedCase{"event file a symbolic link",
                                  [](const std::string& events) {
                                      mkdir(events.c_str(), 0700);
                                      std::filesystem::create_symlink(
                                          "../VORNA.TNI", events + "/SEM32.VORNA.UPDATED");
                                  },
                                  "is a symbolic link"},
                      RefusedCase{"event file 0666",
                                  [](const std::string& events) {
                                      mkdir(events.c_str(), 0700);
                                      test::WriteFile(events + "/SEM32.VORNA.UPDATED",
                                                      std::string(64, '\0'));
                                      chmod((events + "/SEM32.VORNA.UPDATED").c_str(), 0666);
                                  },
                                  "can be written by other users (mode 0666)"}));

}  // namespace
}  // namespace vorna
