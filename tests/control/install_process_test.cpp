// "cmake --install" into a temporary prefix gives a daemon that finds its language and
// canned files there; a daemon without them says so at its start; the units of the daemon
// and the companion pass systemd's check and every manual page renders without a warning.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "support/companion_server.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Fixture that installs once per suite: SetUpTestSuite runs cmake --install into one temporary
// prefix shared by every test, and each test's SetUp stops that test at once if the install
// failed. A broken install therefore shows as a failure in every test rather than as a missing
// binary later.
class Installed : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Static and on the heap, so one prefix lives across all tests of the suite;
        // TearDownTestSuite deletes it.
        prefix_ = new test::TempDir;
        std::string output;
        // Only an exit code of 0 counts as installed. A timeout yields an empty optional, which
        // also compares unequal to optional(0).
        installed_ = test::RunProgram({VORNA_CMAKE_COMMAND, "--install", VORNA_BUILD_DIR,
                                       "--prefix", prefix_->Path()},
                                      {}, 120s, &output) == std::optional<int>(0);
        // The install's output is printed only on failure, because SetUp's assertion carries no
        // message of its own.
        if (!installed_) std::fprintf(stderr, "%s\n", output.c_str());
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed_); }
    // Joins a relative path under the installed prefix, e.g. "bin/vorna" gives <prefix>/bin/vorna.
    static std::string Prefix(const std::string& name) { return *prefix_ / name; }

    // sh -c with the command; its exit code and what it wrote.
    static std::optional<int> Shell(const std::string& command, std::string* output,
                                    std::map<std::string, std::string> env = {}) {
        // The environment map is passed to the child as given, and each command gets 60 seconds.
        return test::RunProgram({"/bin/sh", "-c", command}, env, 60s, output);
    }

    static test::TempDir* prefix_;
    static bool installed_;
};

test::TempDir* Installed::prefix_ = nullptr;
bool Installed::installed_ = false;

TEST_F(Installed, TheDaemonFindsItsLanguageAndCannedFiles) {
    test::TempDir data;
    std::string events = data / "events";
    // Set in this process's environment as well as handed to the daemon below; unsetenv at the
    // test's end clears it again.
    setenv("VORNA_EVENTS", events.c_str(), 1);
    test::CompanionServer server(data / "MailRoot");
    // Local mode with its mail root inside the temporary directory. The list closed has alice as
    // its only member, so eve's post below comes from a non-member.
    test::WriteFile(data / "VORNA.TNI",
                    "[$SYS]\r\n   LocalPilcor=(1)1\r\n   MailDomain=example.org\r\n"
                    "   MailRoot=" +
                        data / "MailRoot/" +
                        "\r\n[/$SYS]\r\n"
                        "[closed]\r\n   Nonsub=(1)1\r\n   [Members]\r\n      alice@example.org\r\n"
                        "   [/Members]\r\n[/closed]\r\n");
    test::ChildProcess daemon;
    // The installed binary is started, not the one in the build tree.
    ASSERT_TRUE(daemon.Start({Prefix("bin/vorna"), "T"}, data.Path(), {{"VORNA_EVENTS", events}},
                             data / "daemon.out"));
    ASSERT_TRUE(test::WaitForText(data / "daemon.out", "Vorna has started"))
        << test::ReadFile(data / "daemon.out");
    // The daemon must not have complained about a missing language file.
    EXPECT_EQ(test::ReadFile(data / "daemon.out").find("no language file"), std::string::npos);
    // A post from a non-member is answered with the canned notice from share/vorna.
    server.StoreMessage(
        "closed", "From: eve@example.org\r\nTo: closed@example.org\r\nSubject: hi\r\n\r\n.\r\n");
    std::vector<test::ForwardFile> files = server.WaitForForwardFiles(1, 15s);
    ASSERT_EQ(files.size(), 1u) << test::ReadFile(data / "daemon.out");
    EXPECT_NE(files[0].message.find("has not been distributed"), std::string::npos)
        << files[0].message;
    // Shutdown goes through the installed vornactl with the same events path, so it reaches this
    // daemon.
    EXPECT_EQ(
        test::RunProgram({Prefix("bin/vornactl"), "post", "shutdown"}, {{"VORNA_EVENTS", events}}),
        std::optional<int>(0));
    EXPECT_EQ(daemon.WaitForExit(15s), std::optional<int>(0));
    unsetenv("VORNA_EVENTS");
}

TEST_F(Installed, ADaemonWithoutLanguageFilesSaysSo) {
    test::TempDir lonely;
    std::filesystem::create_directories(lonely / "bin");
    // The binary alone, with no share directory beside its prefix.
    std::filesystem::copy_file(Prefix("bin/vorna"), lonely / "bin/vorna");
    test::TempDir data;
    test::ChildProcess daemon;
    ASSERT_TRUE(daemon.Start({lonely / "bin/vorna"}, data.Path(),
                             {{"VORNA_EVENTS", data / "events"}}, data / "daemon.out"));
    bool warned = test::WaitForText(data / "daemon.out", "WARNING: no language file for en");
    // The warning is required only when the configured install share directory is absent on this
    // machine.
    EXPECT_TRUE(warned || std::filesystem::exists(std::string(VORNA_INSTALL_SHARE_DIR)))
        << test::ReadFile(data / "daemon.out");
    // The daemon must exit with 0 on SIGTERM.
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitForExit(15s), std::optional<int>(0));
}

TEST_F(Installed, ManualPagesRenderAndTheUnitsPassSystemdsCheck) {
    for (const char* page : {"share/man/man8/vorna.8", "share/man/man8/vornactl.8",
                             "share/man/man8/vorna-companion.8", "share/man/man5/vorna.tni.5"}) {
        std::string output;
        // Rendered output goes to /dev/null, so anything captured is a diagnostic. A fixed
        // MANWIDTH and encoding keep the rendering the same on every host.
        EXPECT_EQ(Shell("MANWIDTH=80 man --warnings -E UTF-8 -l '" + Prefix(page) + "' >/dev/null",
                        &output),
                  std::optional<int>(0))
            << page;
        // Empty output means the page rendered without a single warning.
        EXPECT_EQ(output, "") << page;
    }
    // The daemon and the companion run the same way: as the service user in the data
    // directory, with the same events, hardened alike; both reload on SIGHUP.
    const struct {
        const char* unit;
        std::string execStart;
    } units[] = {
        {"lib/systemd/system/vorna.service", "ExecStart=" + Prefix("bin/vorna") + " T\n"},
        {"lib/systemd/system/vorna-companion.service",
         "ExecStart=" + Prefix("bin/vorna-companion") + " -T run\n"},
    };
    for (const auto& u : units) {
        std::string unit = test::ReadFile(Prefix(u.unit));
        EXPECT_NE(unit.find(u.execStart), std::string::npos) << unit;
        // Each expected line includes its newline, so a longer value such as "User=vornax" does
        // not match.
        for (const char* line : {"User=vorna\n", "WorkingDirectory=/var/lib/vorna\n",
                                 "Environment=VORNA_EVENTS=/run/vorna/events\n",
                                 "ExecReload=/bin/kill -HUP $MAINPID\n", "Restart=on-failure\n",
                                 "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
                                 "ReadWritePaths=/var/lib/vorna /run/vorna\n", "PrivateTmp=yes\n",
                                 "RuntimeDirectoryPreserve=yes\n"})
            EXPECT_NE(unit.find(line), std::string::npos) << u.unit << ": " << line;
    }
    // The skip comes after the textual checks, so those still count on hosts without systemd.
    if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd here";
    for (const auto& u : units) {
        std::string output;
        EXPECT_EQ(Shell("systemd-analyze verify '" + Prefix(u.unit) + "'", &output,
                        {{"MANPATH", Prefix("share/man")}}),
                  std::optional<int>(0))
            << u.unit << "\n"
            << output;
    }
}

}  // namespace
}  // namespace vorna
