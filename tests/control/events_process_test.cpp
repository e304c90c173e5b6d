// The named events under the built programs. A daemon, a `vorna-companion run` and a
// `vornactl wait forwardmail` killed with SIGKILL while they wait leave the events working
// for the next ones, also where the events directory held files of the earlier layout. An
// events directory or file that another user planted or could write is refused by every
// program, with the reason, and nothing of the daemon's is touched through it.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "platform/named_event.h"
#include "support/beside_mta.h"
#include "support/loopback_peer.h"
#include "support/old_event_file.h"
#include "support/process_probe.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The four event names; the kill test plants an old-layout file for each and checks each
// afterwards, and EventFiles writes one file per name.
constexpr const char* kAllEvents[] = {kEventUpdated, kEventShutdown, kEventReceived,
                                      kEventForwardMail};

// Turns a steady-clock duration into fractional seconds for the printed measurements, so 1500 ms
// prints as 1.5.
double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The parameter of KilledWaiters: whether the events directory already holds old-layout files with
// a killed waiter in each before the programs start.
struct KillCase {
    const char* label;
    bool oldLayoutFiles;
};
// Lets gtest print the case by its label rather than as raw bytes.
void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.label;
}

// Local mode beside an MTA with deliver run as the MTA runs it.
class EventsBesideMta : public test::BesideMta {
  protected:
    // deliver as an MTA runs it: the message on standard input, from the directory given.
    std::optional<int> Deliver(const std::string& subject,
                               const std::map<std::string, std::string>& environment,
                               const std::string& workingDirectory = "") {
        // The post is written anew on each call, so the last delivered subject is always the one
        // in the file.
        test::WriteFile(dir_ / "incoming",
                        Post("alice@example.org", "friends@example.org", subject));
        // The shell execs the companion with the file as standard input; $0, $1 and $2 are the
        // companion, the data directory and the message. Because of exec the companion's own exit
        // code is what RunProgram returns.
        return test::RunProgram(
            {"/bin/sh", "-c",
             "exec \"$0\" -C \"$1\" -T deliver friends -f alice@example.org < \"$2\"",
             test::BuiltProgram("vorna-companion"), dir_.Path(), dir_ / "incoming"},
            environment, 20s, nullptr, workingDirectory);
    }

    // The subjects of the posts in the forward files now in the forward directory, with
    // the recipients each went to.
    std::map<std::string, std::set<std::string>> Distributed() {
        // Keyed by subject; the set joins the recipients of every forward file that carries that
        // subject.
        std::map<std::string, std::set<std::string>> found;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(server_->ForwardDirectory(), error)) {
            // Only files ending in .fwd are forward files; any other entry in the directory is
            // skipped.
            if (entry.path().extension() != ".fwd") continue;
            test::ForwardFile parsed;
            // A file that does not parse as a forward file is passed over rather than failing the
            // scan.
            if (!test::ParseForwardFile(test::ReadFile(entry.path()), parsed)) continue;
            // Only the first Subject field is read; a message without one is skipped.
            size_t at = parsed.message.find("Subject: ");
            if (at == std::string::npos) continue;
            // Nine is the length of "Subject: ", so "Subject: post 3\r\n" yields "post 3", ending
            // at the first carriage return after the field name.
            std::string subject =
                parsed.message.substr(at + 9, parsed.message.find('\r', at) - at - 9);
            // Several files for one subject, say one per recipient, merge into one set here.
            found[subject].insert(parsed.recipients.begin(), parsed.recipients.end());
        }
        return found;
    }

    // Polls until the forward files hold count posts (or the time runs out).
    std::map<std::string, std::set<std::string>> WaitForDistributed(size_t count) {
        // One deadline covers the whole wait; each pass rescans the directory from the start.
        auto end = Clock::now() + 60s;
        std::map<std::string, std::set<std::string>> found = Distributed();
        // Counts distinct subjects, not files, so a post whose copies are still being written
        // counts as soon as one copy exists.
        while (found.size() < count && Clock::now() < end) {
            std::this_thread::sleep_for(50ms);
            found = Distributed();
        }
        return found;
    }
};

// Kills a vornactl waiter, the companion and the daemon while each waits, then checks that fresh
// processes still deliver, pulse and stop.
class KilledWaiters : public EventsBesideMta, public ::testing::WithParamInterface<KillCase> {
  protected:
    // Signals the process and gives how long it took to end with exit code 0.
    std::optional<Clock::duration> StopTime(test::ChildProcess& child, int signal) {
        // The clock starts before the signal, so the time covers sending it and the whole
        // shutdown.
        auto before = Clock::now();
        // Nothing is returned if the signal cannot be sent, if the process does not exit within 30
        // s or exits with any code but 0.
        if (!child.Signal(signal)) return std::nullopt;
        std::optional<int> code = child.WaitForExit(30s);
        if (code != std::optional<int>(0)) return std::nullopt;
        return Clock::now() - before;
    }
};

TEST_P(KilledWaiters, LeaveDeliverAndTheStopWorkingForTheNextProcesses) {
    // Each event file is written as a killed waiter left it, so the new processes must cope with a
    // stale wait.
    if (GetParam().oldLayoutFiles) {
        // Files as earlier builds left them, each with a waiter that was killed in its wait.
        for (const char* event : kAllEvents)
            ASSERT_TRUE(test::WriteOldLayoutEventFile(EventFilePath(event), true)) << event;
    }
    // A free loopback port has no listener, so the companion cannot send and the forward files
    // stay in the directory, where Distributed reads them.
    uint16_t closedRelay = test::FreeLoopbackPort();  // forward files wait for a retry there
    StartListAndCompanion(closedRelay, test::BuiltProgram("vorna-companion"));
    test::ChildProcess waiter;
    ASSERT_TRUE(waiter.Start({test::BuiltProgram("vornactl"), "wait", "forwardmail"}, dir_.Path(),
                             {{"VORNA_EVENTS", events_}}, dir_ / "wait.out"));
    // All three must be asleep before SIGKILL, so each dies inside its wait on an event rather
    // than before reaching it.
    for (test::ChildProcess* child : {&waiter, &run_, &daemon_})
        ASSERT_TRUE(test::WaitUntilAsleep(child->Pid()));
    for (test::ChildProcess* child : {&waiter, &run_, &daemon_}) {
        ASSERT_TRUE(child->Signal(SIGKILL));
        // WaitForExit reports death by a signal as the negated signal number, here -SIGKILL.
        EXPECT_EQ(child->WaitForExit(10s), std::optional<int>(-SIGKILL));
    }

    // The next daemon and companion, and a new waiter for the next pulse.
    ASSERT_TRUE(daemon_.Start({test::BuiltProgram("vorna"), "T"}, dir_.Path(),
                              {{"VORNA_EVENTS", events_}}, dir_ / "daemon2.out"));
    // The daemon's startup line shows it opened the events left behind; the output is printed if
    // it never appears.
    ASSERT_TRUE(test::WaitForText(dir_ / "daemon2.out", "Vorna has started"))
        << test::ReadFile(dir_ / "daemon2.out");
    ASSERT_TRUE(run_.Start({test::BuiltProgram("vorna-companion"), "-C", dir_.Path(), "-T", "run"},
                           dir_.Path(), {{"VORNA_EVENTS", events_}}, dir_ / "companion2.out"));
    // The companion is waited for until it reports sending forward files, so deliveries start only
    // once it is running.
    ASSERT_TRUE(test::WaitForText(dir_ / "companion2.out", "Sending forward files"));
    // The same ChildProcess object starts a second waiter; the first one has already been reaped
    // above.
    ASSERT_TRUE(waiter.Start({test::BuiltProgram("vornactl"), "wait", "forwardmail", "60"},
                             dir_.Path(), {{"VORNA_EVENTS", events_}}, dir_ / "wait2.out"));
    // The waiter must already be waiting before the first post, or its pulse could come before it
    // waits.
    ASSERT_TRUE(test::WaitUntilAsleep(waiter.Pid()));

    // Twenty deliveries in a row; each must exit 0 and take less than 5 s, and the slowest and
    // mean times are printed.
    constexpr int kPosts = 20;
    Clock::duration slowest{};
    Clock::duration total{};
    for (int i = 0; i < kPosts; ++i) {
        auto before = Clock::now();
        std::optional<int> code = Deliver("post " + std::to_string(i), {{"VORNA_EVENTS", events_}});
        auto took = Clock::now() - before;
        ASSERT_EQ(code, std::optional<int>(0)) << "deliver " << i << " hung or failed";
        EXPECT_LT(took, 5s) << "deliver " << i;
        slowest = std::max(slowest, took);
        total += took;
    }
    std::cout << "[ measured ] " << GetParam().label << ": " << kPosts << " deliver, slowest "
              << Seconds(slowest) << " s, mean " << Seconds(total) / kPosts << " s\n";

    // Every post is distributed: a forward file to all three members for each.
    std::set<std::string> members(std::begin(kMembers), std::end(kMembers));
    // Waits for twenty distinct subjects, up to 60 s, before checking each one's recipients.
    std::map<std::string, std::set<std::string>> found = WaitForDistributed(kPosts);
    for (int i = 0; i < kPosts; ++i)
        EXPECT_EQ(found["post " + std::to_string(i)], members)
            << "post " << i << "\n"
            << test::ReadFile(dir_ / "daemon2.out");
    // Exit code 0 from the waiter shows that a forwardmail pulse reached it after the kills.
    EXPECT_EQ(waiter.WaitForExit(10s), std::optional<int>(0)) << "the pulse did not reach vornactl";

    // The companion is stopped before the daemon; both must exit 0 within 5 s of SIGTERM.
    std::optional<Clock::duration> companionStop = StopTime(run_, SIGTERM);
    std::optional<Clock::duration> daemonStop = StopTime(daemon_, SIGTERM);
    ASSERT_TRUE(companionStop.has_value()) << test::ReadFile(dir_ / "companion2.out");
    ASSERT_TRUE(daemonStop.has_value()) << test::ReadFile(dir_ / "daemon2.out");
    EXPECT_LT(*companionStop, 5s);
    EXPECT_LT(*daemonStop, 5s);
    std::cout << "[ measured ] " << GetParam().label << ": SIGTERM stopped the companion in "
              << Seconds(*companionStop) << " s, the daemon in " << Seconds(*daemonStop) << " s\n";
    if (GetParam().oldLayoutFiles) {
        // Each old-layout event file is still 64 bytes long after both generations of processes
        // used it.
        for (const char* event : kAllEvents)
            EXPECT_EQ(std::filesystem::file_size(EventFilePath(event)), 64u) << event;
    }
}

// Two runs of the kill test: one with a fresh events directory and one with old-layout files.
INSTANTIATE_TEST_SUITE_P(Cases, KilledWaiters,
                         ::testing::Values(KillCase{"fresh events directory", false},
                                           KillCase{"old-layout event files", true}));

// Without VORNA_EVENTS, the daemon (in its data directory), vornactl (run there) and the
// companion (-C naming it, run from elsewhere) find the same events directory.
struct DefaultCase {
    const char* label;
    // When true, XDG_RUNTIME_DIR names a private directory and the events go under it; when false,
    // into the data directory.
    bool runtimeDirectory;  // XDG_RUNTIME_DIR set
};
// Prints the case by its label in test names and failures.
void PrintTo(const DefaultCase& c, std::ostream* os) {
    *os << c.label;
}

// Checks that with no VORNA_EVENTS each program derives the same default events directory.
class DefaultEventsDirectory : public EventsBesideMta,
                               public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultEventsDirectory, IsFoundAlikeByDaemonVornactlAndCompanion) {
    // Both variables are passed empty, so the programs must choose the default themselves.
    std::map<std::string, std::string> environment{{"VORNA_EVENTS", ""}, {"XDG_RUNTIME_DIR", ""}};
    std::string expected = dir_ / "events";
    if (GetParam().runtimeDirectory) {
        // The runtime directory is made with mode 0700, and the events are then expected in its
        // vorna subdirectory.
        ASSERT_EQ(mkdir((dir_ / "run").c_str(), 0700), 0);
        environment["XDG_RUNTIME_DIR"] = dir_ / "run";
        expected = dir_ / "run/vorna";
    }
    Members("friends", "Members", {{kMembers[0], kOrdinaryMember}, {kMembers[1], kOrdinaryMember}});
    // The store is closed before the daemon starts; unlike the kill test, no companion run is
    // started here.
    ASSERT_TRUE(ConfigClose(store_));
    ASSERT_TRUE(daemon_.Start({test::BuiltProgram("vorna"), "T"}, dir_.Path(), environment,
                              dir_ / "daemon.out"));
    ASSERT_TRUE(test::WaitForText(dir_ / "daemon.out", "Vorna has started")) << Output();
    struct stat info {};
    // lstat does not follow a symbolic link, so the checks below apply to the entry itself: a real
    // directory, mode exactly 0700.
    ASSERT_EQ(lstat(expected.c_str(), &info), 0) << expected;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Deliver runs from the root directory, so the companion can find the events only through its
    // -C data directory.
    EXPECT_EQ(Deliver("found", environment, "/"), std::optional<int>(0));
    std::set<std::string> members{kMembers[0], kMembers[1]};
    EXPECT_EQ(WaitForDistributed(1)["found"], members) << Output();
    std::string status;
    // vornactl runs in the data directory, and its status output must name the events directory by
    // its full path.
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "status"}, environment, 20s,
                               &status, dir_.Path()),
              std::optional<int>(0));
    EXPECT_NE(status.find("events in " + expected), std::string::npos) << status;
    // The shutdown pulse must reach the daemon through the default directory; it then exits 0
    // within 15 s.
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"}, environment,
                               20s, nullptr, dir_.Path()),
              std::optional<int>(0));
    EXPECT_EQ(daemon_.WaitForExit(15s), std::optional<int>(0)) << Output();
}

// One case per default location: the data directory and XDG_RUNTIME_DIR.
INSTANTIATE_TEST_SUITE_P(Cases, DefaultEventsDirectory,
                         ::testing::Values(DefaultCase{"in the data directory", false},
                                           DefaultCase{"in XDG_RUNTIME_DIR", true}));

// --- planted by another user -------------------------------------------------------------

// Runs the action in a child process as the user "nobody". Nothing when this process
// cannot switch users (the reason then says why); else whether the action succeeded.
std::optional<bool> AsNobody(const std::function<bool()>& action, std::string& reason) {
    // Without an account named nobody the test cannot plant as another user, so the caller skips.
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        reason = "there is no user \"nobody\"";
        return std::nullopt;
    }
    // Only an effective uid of 0 may switch to another uid.
    if (geteuid() != 0) {
        reason = "only root can act as \"nobody\"";
        return std::nullopt;
    }
    // The ids are copied out before fork, since the passwd entry lives in storage the library may
    // reuse.
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    // The action runs only in the child, so the switch of user never touches the test process.
    pid_t child = fork();
    if (child == 0) {
        // Groups and the group id are dropped while still root; after setuid they could no longer
        // be changed. Exit code 3 marks a failed switch.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
        // _exit leaves at once, without running the test process's exit handlers in the child.
        _exit(action() ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a failed wait or a child ended by a signal all count as not having run.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        reason = "the child as \"nobody\" did not run";
        return std::nullopt;
    }
    // The action itself can only give 0 or 1, so 3 always means the switch of user failed.
    if (WEXITSTATUS(status) == 3) {
        reason = "the switch to \"nobody\" failed";
        return std::nullopt;
    }
    // True when the action succeeded as nobody, false when it ran there and returned false.
    return WEXITSTATUS(status) == 0;
}

// What the planted thing stands in the way of.
enum class Blocks { kEverything, kDaemonLock, kEvents };

// One way of planting an events directory: who plants it, how, which programs it should stop, and
// the text each refusal must contain.
struct PlantCase {
    const char* label;
    bool byNobody;  // planted by the user "nobody" (else by this user, as a stand-in)
    // Plants in the data directory `data`, for the events directory `events`.
    std::function<bool(const std::string& data, const std::string& events)> plant;
    // Which commands the plant must stop; the commands it does not block are not run at all.
    Blocks blocks;
    // A fragment that must appear in the output of every refused command.
    const char* reason;
};
void PrintTo(const PlantCase& c, std::ostream* os) {
    *os << c.label;
}

// The configuration each case starts from; it is compared byte for byte at the end to show nothing
// rewrote it.
constexpr const char* kStore =
    "[$SYS]\r\n   LocalPilcor=(1) 1\r\n   MailDomain=example.org\r\n   MailRoot=MailRoot\\\r\n"
    "[/$SYS]\r\n[Friends]\r\n   Abbreviation=friends\r\n[/Friends]\r\n";

// Gives each case its own data directory with that configuration and an empty MailRoot, so no
// earlier case can leave a stored message.
class PlantedEvents : public ::testing::TestWithParam<PlantCase> {
  protected:
    void SetUp() override {
        // Mode 0600 keeps the configuration readable only by its owner.
        test::WriteFile(dir_ / "VORNA.TNI", kStore);
        ASSERT_EQ(chmod((dir_ / "VORNA.TNI").c_str(), 0600), 0);
        // MailRoot starts empty, so any file found in it later was stored during the test.
        std::filesystem::create_directory(dir_ / "MailRoot");
        // Another user may pass through, and plant in "shared" as in /tmp.
        ASSERT_EQ(chmod(dir_.Path().c_str(), 0711), 0);
        // Fails if shared already exists, so every case gets a fresh one.
        ASSERT_TRUE(std::filesystem::create_directory(dir_ / "shared"));
        // World-writable with the sticky bit, so nobody can create the events directory there.
        ASSERT_EQ(chmod((dir_ / "shared").c_str(), 01777), 0);
    }

    // Runs the built program in the data directory; its exit code and output.
    std::pair<int, std::string> Run(std::vector<std::string> argv, const std::string& events) {
        // Receives everything the program wrote, which is searched below for the case's reason.
        std::string output;
        std::optional<int> code =
            test::RunProgram(argv, {{"VORNA_EVENTS", events}}, 20s, &output, dir_.Path());
        // -1000 stands in for no exit code at all, such as a hang, and matches none of the
        // expected codes.
        return {code.value_or(-1000), output};
    }

    test::TempDir dir_;
};

// Plants the case, then runs each blocked program and expects its exit code and reason, and that
// the configuration and MailRoot are untouched.
TEST_P(PlantedEvents, AreRefusedByEveryProgramAndChangeNothing) {
    // The case being run: its planter, its plant, what it blocks and the reason expected.
    const PlantCase& c = GetParam();
    // Nobody can write only in shared, so that case plants there; the others plant beside the
    // data.
    std::string events = c.byNobody ? dir_ / "shared/events" : dir_ / "events";
    std::string data = dir_.Path();
    // Cases planted by nobody go through AsNobody; the rest are planted directly by this process.
    if (c.byNobody) {
        std::string reason;
        // The plant runs inside the child as nobody, so its files belong to nobody.
        std::optional<bool> planted = AsNobody([&] { return c.plant(data, events); }, reason);
        // No user switch here, for example when not root, skips the case instead of failing it.
        if (!planted) GTEST_SKIP() << "cannot act as another user: " << reason;
        ASSERT_TRUE(*planted);
    } else {
        // These cases are planted by this process's own user.
        ASSERT_TRUE(c.plant(data, events));
    }
    // The configuration is read after planting and before any program runs, as the baseline.
    std::string store = test::ReadFile(dir_ / "VORNA.TNI");

    // vorna is refused in every case; vornactl status only when the lock is blocked; the event
    // commands only when the events are blocked.
    bool all = c.blocks == Blocks::kEverything;
    bool lock = all || c.blocks == Blocks::kDaemonLock;
    bool event = all || c.blocks == Blocks::kEvents;
    std::string vorna = test::BuiltProgram("vorna");
    std::string vornactl = test::BuiltProgram("vornactl");
    std::string companion = test::BuiltProgram("vorna-companion");
    // A minimal message for the deliver command's standard input.
    test::WriteFile(dir_ / "incoming", "From: alice@example.org\nSubject: x\n\nx\n");
    struct Command {
        const char* what;
        std::vector<std::string> argv;
        bool refused;
        int code;  // when refused
    };
    // Each command with its arguments, whether this plant must stop it and the exit code it must
    // then give.
    std::vector<Command> commands{
        {"vorna", {vorna, "T"}, true, 1},
        {"vornactl status", {vornactl, "status"}, all || lock, 1},
        {"vornactl post forwardmail", {vornactl, "post", "forwardmail"}, event, 1},
        {"vornactl wait forwardmail", {vornactl, "wait", "forwardmail", "0.1"}, event, 1},
        {"vorna-companion deliver",
         {"/bin/sh", "-c", "exec \"$0\" -C \"$1\" -T deliver friends < \"$2\"", companion, data,
          dir_ / "incoming"},
         event,
         75},
        {"vorna-companion run", {companion, "-C", data, "-T", "run"}, event, 1},
    };
    // Each blocked command must exit with its code and name the reason.
    for (const Command& command : commands) {
        if (!command.refused) continue;
        // VORNA_EVENTS points every program at the planted path.
        auto [code, output] = Run(command.argv, events);
        EXPECT_EQ(code, command.code) << command.what << "\n" << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << command.what << "\n" << output;
    }
    // A refused program must not have written the configuration, not even through a lock link that
    // leads to it.
    EXPECT_EQ(test::ReadFile(dir_ / "VORNA.TNI"), store) << "the configuration was changed";
    // Nothing may be stored under MailRoot, so the refused deliver stored no message.
    EXPECT_TRUE(test::FilesUnder(dir_ / "MailRoot").empty()) << "a message was stored";
}

// chmod after mkdir sets the exact mode, since the umask can clear bits from the mode mkdir is
// given.
bool MakeDirectory(const std::string& path, mode_t mode) {
    return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
}
// Only creates the link; the target need not exist.
bool Symlink(const std::string& target, const std::string& path) {
    return symlink(target.c_str(), path.c_str()) == 0;
}
// Writes 64 zero bytes for each event, then sets the mode, failing on the first chmod that fails.
bool EventFiles(const std::string& events, mode_t mode) {
    for (const char* event : kAllEvents) {
        // Each file is named by the event name less its first character.
        std::string path = events + "/" + std::string(event).substr(1);
        // Backslashes become dots only after the directory part, so the directory path itself is
        // left as given.
        std::replace(path.begin() + static_cast<long>(events.size()), path.end(), '\\', '.');
        test::WriteFile(path, std::string(64, '\0'));
        if (chmod(path.c_str(), mode) != 0) return false;
    }
    return true;
}

// Five plants: three block every program, one only the daemon's lock, one only the events.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedEvents,
    ::testing::Values(
        PlantCase{"a directory of another user's with the lock a link to the configuration", true,
                  [](const std::string& data, const std::string& events) {
                      // A directory of nobody's, mode 0755, whose lock is a link to the
                      // configuration and whose event files anyone may write.
                      return MakeDirectory(events, 0755) &&
                             Symlink(data + "/VORNA.TNI", events + "/vorna.pid") &&
                             EventFiles(events, 0666);
                  },
                  Blocks::kEverything, "belongs to user"},
        PlantCase{"a directory a link to the data directory", true,
                  [](const std::string& data, const std::string& events) {
                      // The events path itself is a link to the data directory.
                      return Symlink(data, events);
                  },
                  Blocks::kEverything, "is a symbolic link"},
        PlantCase{"a directory of ours that anyone may write to", false,
                  [](const std::string&, const std::string& events) {
                      // A directory of our own with mode 0777, which other users may write.
                      return MakeDirectory(events, 0777);
                  },
                  Blocks::kEverything, "can be written by other users (mode 0777)"},
        PlantCase{"the lock a link to the configuration", false,
                  [](const std::string& data, const std::string& events) {
                      // A private directory whose lock file is a link to the configuration.
                      return MakeDirectory(events, 0700) &&
                             Symlink(data + "/VORNA.TNI", events + "/vorna.pid");
                  },
                  Blocks::kDaemonLock, "vorna.pid is a symbolic link"},
        PlantCase{"event files anyone may write to", false,
                  [](const std::string&, const std::string& events) {
                      // A private directory holding event files with mode 0666, which others may
                      // write.
                      return MakeDirectory(events, 0700) && EventFiles(events, 0666);
                  },
                  Blocks::kEvents, "can be written by other users (mode 0666)"}));

}  // namespace
}  // namespace vorna
