// Filter programs: exit codes, programs that cannot run, filters killed or stopped at the
// time limit, the message path as a separate argument whatever it holds, and what the
// child inherits (input, descriptors, signals).
#include "platform/filter_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using Verdict = FilterOutcome::Verdict;

TEST(RunFilter, ExitCodes) {
    test::TempDir dir;
    std::string message = dir / "m.MSG";
    test::WriteFile(message, "Subject: x\r\n\r\nspam\r\n");
    struct Case {
        const char* program;
        Verdict verdict;
        int code;
    } cases[] = {
        {"", Verdict::kAccepted, 0},
        {"   ", Verdict::kAccepted, 0},
        {"exit 0 #", Verdict::kAccepted, 0},
        {"exit 1 #", Verdict::kRejected, 1},
        {"exit 7 #", Verdict::kRejected, 7},
        {"grep -q spam", Verdict::kAccepted, 0},
        {"grep -q ham", Verdict::kRejected, 1},
        {"/nonexistent/filter", Verdict::kAccepted, 0},  // cannot be run: accepts
        // Killed (by the system running out of memory, say): it said nothing of the post.
        {"kill -KILL $$ #", Verdict::kUndecided, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        FilterOutcome outcome = RunFilter(c.program, message);
        EXPECT_EQ(outcome.verdict, c.verdict) << c.program;
        EXPECT_EQ(outcome.exitCode, c.code) << c.program;
    }
}

// A filter that hangs is stopped at the time limit with everything it started (its
// process group), and decides nothing.
TEST(RunFilter, AHungFilterIsStoppedWithItsChildrenAtTheTimeLimit) {
    test::TempDir dir;
    std::string message = dir / "m.MSG";
    test::WriteFile(message, "x\r\n");
    std::string pids = dir / "pids";
    auto started = std::chrono::steady_clock::now();
    FilterOutcome outcome = RunFilter("sleep 300 & echo $! > " + pids + "; wait #", message, 300);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.verdict, Verdict::kUndecided);
    EXPECT_EQ(outcome.problem, "no answer within 300 ms; it was stopped");
    EXPECT_LT(took, std::chrono::seconds(30));
    std::string text = test::ReadFile(pids);
    ASSERT_FALSE(text.empty());
    pid_t sleeper = std::stoi(text);
    // The sleeper was killed with the group; only its zombie may linger for init.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::string state = test::ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
        gone = state.empty() || state.find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

TEST(RunFilter, ThePathIsOneArgumentAndNeverCommandText) {
    test::TempDir dir;
    std::string name = dir / "msg $(touch pwned) `touch pwned2`; \"q\" 'a' *.MSG";
    test::WriteFile(name, "content\r\n");
    std::string script = dir / "filter.sh";
    test::WriteFile(script,
                    "#!/bin/sh\n"
                    "printf '%s' \"$#:$1\" > \"$(dirname \"$1\")/argument\"\n"
                    "cat \"$1\" > \"$(dirname \"$1\")/content\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    FilterOutcome outcome = RunFilter(script, name);
    ASSERT_EQ(chdir(previous), 0);

    EXPECT_EQ(outcome.verdict, Verdict::kAccepted);
    EXPECT_EQ(test::ReadFile(dir / "argument"), "1:" + name);
    EXPECT_EQ(test::ReadFile(dir / "content"), "content\r\n");
    EXPECT_FALSE(test::Exists(dir / "pwned"));
    EXPECT_FALSE(test::Exists(dir / "pwned2"));
}

TEST(RunFilter, ChildGetsNoInputNoOpenFilesAndAPlainSignalState) {
    test::TempDir dir;
    std::string message = dir / "m.MSG";
    test::WriteFile(message, "x\r\n");
    std::string held = dir / "held-open.txt";
    test::WriteFile(held, "");
    FileHandle open = FileOpenExisting(held, true);
    ASSERT_TRUE(open);

    // The daemon blocks its stop signals for sigwait and ignores SIGPIPE.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    auto oldPipe = signal(SIGPIPE, SIG_IGN);

    std::string fds = dir / "fds";
    std::string signals = dir / "signals";
    Verdict fdsVerdict = RunFilter("exec ls -l /proc/self/fd > " + fds + " #", message).verdict;
    Verdict signalsVerdict =
        RunFilter("exec grep -E '^Sig(Blk|Ign)' /proc/self/status > " + signals + " #", message)
            .verdict;

    signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    EXPECT_EQ(fdsVerdict, Verdict::kAccepted);
    EXPECT_EQ(signalsVerdict, Verdict::kAccepted);
    std::string listing = test::ReadFile(fds);
    EXPECT_NE(listing.find(" 0 -> /dev/null\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("held-open.txt"), std::string::npos) << listing;
    std::string text = test::ReadFile(signals);
    EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
    size_t ign = text.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << text;
    unsigned long long ignored = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

}  // namespace
}  // namespace vorna
