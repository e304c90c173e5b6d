// The built daemon as a process: it starts without any configuration, stops in order on
// the shutdown event and on signals, reloads on UPDATED and SIGHUP, and ignores RECEIVED
// in remote mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "config/config_store.h"
#include "support/companion_server.h"
#include "support/test_support.h"
#include "transport/pop3_client.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::CountText;
using test::WaitForText;

class Daemon : public ::testing::Test {
  protected:
    void SetUp() override {
        events_ = dir_ / "events";
        output_ = dir_ / "daemon.out";
    }

    void Start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), test::BuiltProgram("vorna"));
        ASSERT_TRUE(daemon_.Start(args, dir_.Path(), {{"VORNA_EVENTS", events_}}, output_));
        ASSERT_TRUE(WaitForText(output_, "Vorna has started")) << Output();
    }

    int Control(const std::vector<std::string>& words) {
        std::vector<std::string> argv{test::BuiltProgram("vornactl")};
        argv.insert(argv.end(), words.begin(), words.end());
        auto code = test::RunProgram(argv, {{"VORNA_EVENTS", events_}});
        return code.value_or(-1000);
    }

    std::string Output() { return test::ReadFile(output_); }

    test::TempDir dir_;
    std::string events_;
    std::string output_;
    ChildProcess daemon_;
};

TEST_F(Daemon, StartsWithoutConfigurationAndStopsOnTheShutdownEvent) {
    Start();
    EXPECT_NE(Output().find("Configuration file VORNA.INI not found"), std::string::npos);
    EXPECT_NE(Output().find("Vorna has started"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(daemon_.Running());  // it waits
    EXPECT_EQ(Control({"post", "shutdown"}), 0);
    auto code = daemon_.WaitForExit(10s);
    ASSERT_TRUE(code.has_value()) << Output();
    EXPECT_EQ(*code, 0);
    EXPECT_NE(Output().find("Vorna is shutting down"), std::string::npos);
    // A second post, with nobody left to hear it, is refused and posts nothing.
    EXPECT_EQ(Control({"post", "shutdown"}), 1);
}

TEST_F(Daemon, StopsOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        ChildProcess& d = daemon_;
        Start({"T"});
        ASSERT_TRUE(d.Signal(sig));
        auto code = d.WaitForExit(10s);
        ASSERT_TRUE(code.has_value()) << Output();
        EXPECT_EQ(*code, 0) << sig;
        test::WriteFile(output_, "");
    }
}

// A list host with thousands of lists: the daemon runs a fixed handful of tasks whatever
// the number of lists, and SIGTERM stops it in order, also while the lists are loading.
TEST_F(Daemon, ThreeThousandListsStartAndStopInOrderOnSigterm) {
    std::string store = "[$SYS]\r\n   LocalPilcor=(1)1\r\n   MailDomain=example.org\r\n[/$SYS]\r\n";
    for (int i = 0; i < 3000; ++i) {
        std::string name = "list" + std::to_string(i);
        store +=
            "[" + name + "]\r\n   Abbreviation=l" + std::to_string(i) + "\r\n[/" + name + "]\r\n";
    }
    test::WriteFile(dir_ / "VORNA.TNI", store);
    for (bool whileLoading : {true, false}) {
        test::WriteFile(output_, "");
        ASSERT_TRUE(daemon_.Start({test::BuiltProgram("vorna"), "T"}, dir_.Path(),
                                  {{"VORNA_EVENTS", events_}}, output_));
        if (whileLoading) {
            ASSERT_TRUE(WaitForText(output_, "list0", 30s)) << Output();
        } else {
            ASSERT_TRUE(WaitForText(output_, "Vorna has started", 120s)) << Output();
            EXPECT_EQ(CountText(output_, "Adding list"), 3000);
            std::string status =
                test::ReadFile("/proc/" + std::to_string(daemon_.Pid()) + "/status");
            size_t threads = status.find("Threads:");
            ASSERT_NE(threads, std::string::npos);
            EXPECT_LT(std::stoi(status.substr(threads + 8)), 20) << "threads grow with the lists";
        }
        ASSERT_TRUE(daemon_.Signal(SIGTERM));
        auto code = daemon_.WaitForExit(60s);
        ASSERT_TRUE(code.has_value()) << "still running after SIGTERM";
        EXPECT_EQ(*code, 0);
        EXPECT_NE(Output().find("Vorna is shutting down"), std::string::npos) << whileLoading;
    }
}

// Two daemons on one data directory would send every post twice: the second is refused
// and names the first.
TEST_F(Daemon, ASecondDaemonInTheSameDataDirectoryIsRefused) {
    Start({"T"});
    std::string second;
    // Its own events directory: the data directory alone must keep it out.
    auto code = test::RunProgram({test::BuiltProgram("vorna"), "T"},
                                 {{"VORNA_EVENTS", dir_ / "other-events"}},
                                 std::chrono::seconds(10), &second, dir_.Path());
    ASSERT_TRUE(code.has_value()) << "the second daemon kept running";
    EXPECT_NE(*code, 0);
    EXPECT_NE(second.find("already runs in this data directory (PID " +
                          std::to_string(daemon_.Pid()) + ")"),
              std::string::npos)
        << second;
    EXPECT_TRUE(daemon_.Running());
    ASSERT_TRUE(daemon_.Signal(SIGTERM));
    EXPECT_EQ(daemon_.WaitForExit(10s), std::optional<int>(0));
}

TEST_F(Daemon, ReloadsOnUpdatedAndOnSighup) {
    Start({"t"});
    const std::string load = "Configuration file VORNA.TNI not found";
    EXPECT_EQ(CountText(output_, load), 1);
    EXPECT_EQ(Control({"post", "updated"}), 0);
    for (int i = 0; i < 400 && CountText(output_, load) < 2; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(CountText(output_, load), 2);
    test::WriteFile(dir_ / "VORNA.TNI", "");
    ASSERT_TRUE(daemon_.Signal(SIGHUP));
    EXPECT_TRUE(WaitForText(output_, "Settings loaded from VORNA.TNI")) << Output();
    EXPECT_EQ(Control({"post", "shutdown"}), 0);
    EXPECT_EQ(daemon_.WaitForExit(10s), std::optional<int>(0));
}

TEST_F(Daemon, ReceivedInRemoteModeWakesTheChecksAndDoubleShutdownIsHarmless) {
    Start({"X"});
    EXPECT_EQ(Control({"post", "received"}), 0);
    // Remote mode checks its mailboxes at once too (the POP3 server here is unreachable:
    // that is logged, and the daemon goes on).
    EXPECT_TRUE(WaitForText(output_, "The mail server reports new mail")) << Output();
    EXPECT_TRUE(daemon_.Running());
    EXPECT_EQ(Control({"post", "shutdown"}), 0);
    // The daemon may already be gone: then the second post is refused (1), never an error.
    int second = Control({"post", "shutdown"});
    EXPECT_TRUE(second == 0 || second == 1) << second;
    EXPECT_EQ(daemon_.WaitForExit(10s), std::optional<int>(0)) << Output();
    EXPECT_EQ(CountText(output_, "Vorna is shutting down"), 1);
}

TEST_F(Daemon, LocalModeFindsTheMailRootAndReloadsAnEditedStore) {
    std::filesystem::create_directories(dir_ / "server/MailRoot");
    std::filesystem::create_directories(dir_ / "other");
    auto writeStore = [&](const std::string& pilcorDir) {
        ConfigHandle store = ConfigCreate(dir_ / "staging.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "LocalPilcor", true));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3}));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "PilcorDir", pilcorDir));
        ASSERT_TRUE(ConfigClose(store));
        std::filesystem::rename(dir_ / "staging.TNI", dir_ / "VORNA.TNI");
    };
    {
        ConfigHandle server = ConfigCreate(dir_ / "server/pilcor.tni", true);
        ASSERT_TRUE(ConfigWriteString(server, "$SYS", "MailRoot", "MailRoot\\"));
        ASSERT_TRUE(ConfigClose(server));
    }
    writeStore("server\\");  // relative to the program directory: not there
    Start({"T"});
    EXPECT_NE(Output().find("ERROR: Mail directory"), std::string::npos) << Output();
    writeStore(dir_ / "server/");
    EXPECT_EQ(Control({"post", "updated"}), 0);
    EXPECT_TRUE(WaitForText(output_, "Mail root directory is " + dir_ / "server/MailRoot\\"))
        << Output();
    EXPECT_EQ(Control({"post", "shutdown"}), 0);
    EXPECT_EQ(daemon_.WaitForExit(10s), std::optional<int>(0));
    // The log file got the lines at the stop, and its companion file is gone.
    EXPECT_TRUE(WaitForText(dir_ / "VORNA.LOG", "Mail root directory is"));
    EXPECT_FALSE(test::Exists(dir_ / "VORNA.$$$"));
}

TEST_F(Daemon, ADamagedConfigurationIsReportedAndTheDefaultsServe) {
    test::WriteFile(dir_ / "VORNA.INI", "this is no profile");
    Start();
    EXPECT_NE(
        Output().find(
            "Configuration file VORNA.INI cannot be read (damaged, or held by another program): "
            "defaults in use"),
        std::string::npos)
        << Output();
    EXPECT_EQ(Control({"post", "shutdown"}), 0);
    EXPECT_EQ(daemon_.WaitForExit(10s), std::optional<int>(0));
    EXPECT_EQ(test::ReadFile(dir_ / "VORNA.INI"), "this is no profile");  // left as it was
}

// A reload whose store cannot be read, or whose POP3 server cannot be used, keeps the
// settings in use and the daemon running: only the first load stops on such settings.
TEST_F(Daemon, AReloadThatFailsKeepsTheSettingsInUse) {
    auto writeStore = [&](const std::string& popServer) {
        ConfigHandle store = ConfigCreate(dir_ / "staging.INI", false);
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "LocalPilcor", false));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3}));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "POPServer", popServer));
        ASSERT_TRUE(ConfigClose(store));
        std::filesystem::rename(dir_ / "staging.INI", dir_ / "VORNA.INI");
    };
    // The first load stops on it, with the POP3 client's exit code.
    writeStore("");
    ChildProcess first;
    ASSERT_TRUE(first.Start({test::BuiltProgram("vorna")}, dir_.Path(), {{"VORNA_EVENTS", events_}},
                            dir_ / "first.out"));
    EXPECT_EQ(first.WaitForExit(10s), std::optional<int>(kNoPOPServerExitCode));
    writeStore("[127.0.0.1]");
    Start();
    test::WriteFile(dir_ / "VORNA.INI", "this is no profile");
    EXPECT_EQ(Control({"post", "updated"}), 0);
    EXPECT_TRUE(WaitForText(output_,
                            "Configuration file VORNA.INI cannot be read (damaged, or held by "
                            "another program): the settings in use are kept"))
        << Output();
    writeStore("");
    EXPECT_EQ(Control({"post", "updated"}), 0);
    EXPECT_TRUE(WaitForText(
        output_, "The settings of VORNA.INI cannot be used; the settings in use are kept"))
        << Output();
    EXPECT_TRUE(daemon_.Running());
    EXPECT_EQ(Output().find("defaults in use"), std::string::npos) << Output();
    writeStore("[127.0.0.1]");
    EXPECT_EQ(Control({"post", "updated"}), 0);
    for (int i = 0; i < 100 && test::CountText(output_, "Settings loaded from VORNA.INI") < 2; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::CountText(output_, "Settings loaded from VORNA.INI"), 2) << Output();
    EXPECT_EQ(Control({"post", "shutdown"}), 0);
    EXPECT_EQ(daemon_.WaitForExit(10s), std::optional<int>(0)) << Output();
}

TEST(DaemonCommandLine, LongOptions) {
    std::string out;
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vorna"), "--version"}, {}, 10s, &out), 0);
    EXPECT_NE(out.find("2.3"), std::string::npos);
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vorna"), "--help"}, {}, 10s, &out), 0);
    EXPECT_NE(out.find("Usage"), std::string::npos);
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vorna"), "--frobnicate"}, {}, 10s, &out), 2);
    EXPECT_NE(out.find("unknown argument \"--frobnicate\""), std::string::npos);
}

TEST(VornactlEvents, WaitSeesAPulseAndTimesOut) {
    test::TempDir dir;
    std::map<std::string, std::string> env{{"VORNA_EVENTS", dir / "events"}};
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "wait", "forwardmail", "0.2"}, env),
              1);
    ChildProcess waiter;
    ASSERT_TRUE(
        waiter.Start({test::BuiltProgram("vornactl"), "wait", "forwardmail", "20"}, "", env, ""));
    std::this_thread::sleep_for(300ms);
    // A post wakes the waiter (a pulse from the mail side looks the same to it).
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "forwardmail"}, env), 0);
    EXPECT_EQ(waiter.WaitForExit(10s), std::optional<int>(0));
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "nonsense"}, env), 2);
}

// Without a language file every reply would be empty: command mail waits in the mailbox
// (said once), and nothing is sent.
TEST(DaemonWithoutLanguages, LeavesCommandMailWaitingAndSaysWhy) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::copy_file(test::BuiltProgram("vorna"),
                               dir / "bin/vorna");  // no VV.*.lng beside it
    std::filesystem::create_directories(dir / "data/MailRoot/VornaVorna");
    {
        ConfigHandle store = ConfigCreate(dir / "data/VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "LocalPilcor", true));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "MailDomain", "example.org"));
        ASSERT_TRUE(ConfigWriteString(store, "$SYS", "MailRoot", dir / "data/MailRoot/"));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "AdminCheckInterval", uint32_t{1}));
        ASSERT_TRUE(ConfigClose(store));
    }
    std::string events = dir / "events";
    setenv("VORNA_EVENTS", events.c_str(), 1);
    test::CompanionServer server(dir / "data/MailRoot");
    std::string command = server.StoreMessage(
        "VornaVorna",
        "From: carol@example.org\r\nTo: VornaVorna@example.org\r\nSubject: x\r\n\r\nHELP\r\n",
        false);
    unsetenv("VORNA_EVENTS");
    ChildProcess daemon;
    ASSERT_TRUE(daemon.Start({dir / "bin/vorna", "T"}, dir / "data", {{"VORNA_EVENTS", events}},
                             dir / "daemon.out"));
    EXPECT_TRUE(
        WaitForText(dir / "daemon.out", "Command mail waits: no language file is installed", 20s))
        << test::ReadFile(dir / "daemon.out");
    std::this_thread::sleep_for(2500ms);  // passes at AdminCheckInterval=1 say it only once
    EXPECT_EQ(CountText(dir / "daemon.out", "Command mail waits"), 1);
    EXPECT_TRUE(std::filesystem::exists(command)) << "the command mail is kept";
    EXPECT_TRUE(server.TakeForwardFiles().empty()) << "nothing is sent";
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"},
                               {{"VORNA_EVENTS", events}}),
              std::optional<int>(0));
    EXPECT_EQ(daemon.WaitForExit(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace vorna
