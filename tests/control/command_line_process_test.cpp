// The command lines of the built programs: words that are not options start no daemon,
// one daemon serves an events directory, and vornactl tells when nobody listens.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <thread>

#include "platform/named_event.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Each test has its own temporary directory, used as the working directory and holding the events
// directory, so every program started here shares one VORNA_EVENTS and hears no other test's
// events.
class ProgramLines : public ::testing::Test {
  protected:
    // Runs a program in the temporary directory; its exit code and output.
    std::optional<int> Run(const std::string& program, std::vector<std::string> words,
                           std::string* output = nullptr) {
        // The program's built path goes in front of the words as argv[0].
        words.insert(words.begin(), test::BuiltProgram(program));
        test::ChildProcess child;
        std::string out = dir_ / (program + ".out");
        test::WriteFile(out, "");
        // -1000 stands for a child that could not be started; no exit status can equal it, so a
        // check on an expected code fails.
        if (!child.Start(words, dir_.Path(), {{"VORNA_EVENTS", events()}}, out)) return -1000;
        // An empty optional, for a program still running after five seconds, is returned as it is.
        auto code = child.WaitForExit(5s);
        if (output != nullptr) *output = test::ReadFile(out);
        return code;
    }
    std::string events() const { return dir_ / "events"; }
    std::string DaemonOutput() { return test::ReadFile(dir_ / "daemon.out"); }
    void StartDaemon() {
        ASSERT_TRUE(daemon_.Start({test::BuiltProgram("vorna")}, dir_.Path(),
                                  {{"VORNA_EVENTS", events()}}, dir_ / "daemon.out"));
        // The helper returns only once the daemon has written "Vorna has started", so later
        // vornactl calls find it listening; a failed ASSERT here leaves only this helper, not the
        // test.
        ASSERT_TRUE(test::WaitForText(dir_ / "daemon.out", "Vorna has started")) << DaemonOutput();
    }

    test::TempDir dir_;
    test::ChildProcess daemon_;
};

// Refusal holds the words, the expected exit code and a text the output must contain.
struct Refusal {
    std::vector<std::string> words;
    int code;
    const char* shows;
};
// Lets gtest name a failing case by its words.
void PrintTo(const Refusal& r, std::ostream* os) {
    for (const std::string& w : r.words) *os << w << ' ';
}

// Refused words exit with 2 and help with 0; "T restart" shows that a valid option followed by an
// unknown word is still refused with the usage text.
TEST_F(ProgramLines, WordsThatAreNotOptionsStartNoDaemon) {
    const Refusal cases[] = {
        {{"status"}, 2, "unknown argument \"status\""},
        {{"stop"}, 2, "unknown argument \"stop\""},
        {{"T", "restart"}, 2, "Usage: vorna"},
        {{"-h"}, 0, "Usage: vorna"},
        {{"--help"}, 0, "Usage: vorna"},
        {{"--bogus"}, 2, "unknown argument \"--bogus\""},
    };
    for (const Refusal& c : cases) {
        std::string output;
        EXPECT_EQ(Run("vorna", c.words, &output), std::optional<int>(c.code))
            << ::testing::PrintToString(c) << output;
        EXPECT_NE(output.find(c.shows), std::string::npos) << output;
        EXPECT_EQ(output.find("Vorna has started"), std::string::npos) << output;
        // No VORNA.LOG after a run shows that the daemon never got as far as opening its log.
        EXPECT_FALSE(test::Exists(dir_ / "VORNA.LOG"));
    }
    std::string version;
    EXPECT_EQ(Run("vorna", {"--version"}, &version), std::optional<int>(0));
    EXPECT_EQ(version, "Vorna " VORNA_VERSION "\n");
}

// The order matters: status and post are tried before the daemon starts and must both give 1, then
// the same commands are run against the running daemon.
TEST_F(ProgramLines, OneDaemonServesAnEventsDirectory) {
    std::string output;
    EXPECT_EQ(Run("vornactl", {"status"}, &output), std::optional<int>(1));
    EXPECT_NE(output.find("No Vorna daemon"), std::string::npos) << output;
    // No daemon: a post of its events is refused and leaves nothing posted behind.
    EXPECT_EQ(Run("vornactl", {"post", "shutdown"}, &output), std::optional<int>(1));
    EXPECT_NE(output.find("no Vorna daemon is listening"), std::string::npos) << output;

    StartDaemon();
    EXPECT_EQ(Run("vornactl", {"status"}, &output), std::optional<int>(0));
    EXPECT_NE(output.find("PID " + std::to_string(daemon_.Pid())), std::string::npos) << output;
    // A second vorna on the same events directory exits with 1 and leaves the first running.
    EXPECT_EQ(Run("vorna", {}, &output), std::optional<int>(1));
    EXPECT_NE(output.find("already serves"), std::string::npos) << output;
    EXPECT_TRUE(daemon_.Running());

    EXPECT_EQ(Run("vornactl", {"post", "shutdown"}), std::optional<int>(0));
    EXPECT_EQ(daemon_.WaitForExit(10s), std::optional<int>(0)) << DaemonOutput();
    // After the shutdown, status and post give 1 again, so the stopped daemon left no listener
    // behind.
    EXPECT_EQ(Run("vornactl", {"status"}), std::optional<int>(1));
    EXPECT_EQ(Run("vornactl", {"post", "updated"}), std::optional<int>(1));
}

// VORNA_EVENTS is set in this process only while the event is opened, so the stale post lands in
// the test's events directory, and it is unset before the daemon starts.
TEST_F(ProgramLines, AStaleShutdownDoesNotStopTheNextDaemon) {
    {
        // A stop left posted by an older program, when no daemon ran.
        setenv("VORNA_EVENTS", events().c_str(), 1);
        NamedEvent shutdown;
        ASSERT_TRUE(shutdown.OpenOrCreate(kEventShutdown));
        ASSERT_TRUE(shutdown.Post());
        unsetenv("VORNA_EVENTS");
    }
    StartDaemon();
    // The pause gives a stale shutdown time to act; the daemon still running afterwards shows that
    // it ignored the old post.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(daemon_.Running()) << DaemonOutput();
    EXPECT_EQ(Run("vornactl", {"post", "shutdown"}), std::optional<int>(0));
    EXPECT_EQ(daemon_.WaitForExit(10s), std::optional<int>(0));
    // FORWARDMAIL is the mail server's to hear: posting it needs no daemon.
    EXPECT_EQ(Run("vornactl", {"post", "forwardmail"}), std::optional<int>(0));
}

TEST_F(ProgramLines, VornactlHelpVersionAndUnknownCommands) {
    const Refusal cases[] = {
        {{"--help"}, 0, "Usage:"},
        {{"-h"}, 0, "Usage:"},
        {{"--version"}, 0, "vornactl (Vorna) " VORNA_VERSION "\n"},
        {{}, 2, "a command is missing"},
        {{"frobnicate"}, 2, "unknown command or wrong arguments: frobnicate"},
        {{"post", "nothing"}, 2, "unknown event nothing"},
    };
    // Each case checks the exit code and that the expected text appears somewhere in the output.
    for (const Refusal& c : cases) {
        std::string output;
        EXPECT_EQ(Run("vornactl", c.words, &output), std::optional<int>(c.code))
            << ::testing::PrintToString(c) << output;
        EXPECT_NE(output.find(c.shows), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace vorna
