// Filter programs: exit codes, programs that cannot run, the message path as a separate
// argument whatever it holds, and what the child inherits (input, descriptors, signals).
#include "platform/filter_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "support/test_support.h"

namespace vorna {
namespace {

TEST(RunFilter, ExitCodes) {
    test::TempDir dir;
    std::string message = dir / "m.MSG";
    test::WriteFile(message, "Subject: x\r\n\r\nspam\r\n");
    struct Case {
        const char* program;
        int code;
    } cases[] = {
        {"", 0},
        {"   ", 0},
        {"exit 0 #", 0},
        {"exit 1 #", 1},
        {"exit 7 #", 7},
        {"grep -q spam", 0},
        {"grep -q ham", 1},
        {"/nonexistent/filter", 0},  // cannot be run: accepts
        {"kill -KILL $$ #", 128 + SIGKILL},
    };
    for (const Case& c : cases) EXPECT_EQ(RunFilter(c.program, message), c.code) << c.program;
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
    int code = RunFilter(script, name);
    ASSERT_EQ(chdir(previous), 0);

    EXPECT_EQ(code, 0);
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
    int fdsCode = RunFilter("exec ls -l /proc/self/fd > " + fds + " #", message);
    int signalsCode =
        RunFilter("exec grep -E '^Sig(Blk|Ign)' /proc/self/status > " + signals + " #", message);

    signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    EXPECT_EQ(fdsCode, 0);
    EXPECT_EQ(signalsCode, 0);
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
