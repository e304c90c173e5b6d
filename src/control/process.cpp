// Start-up, watchers, main loop and stop. The watchers turn the named events
// "\SEM32\VORNA\UPDATED", "\SEM32\VORNA\SHUTDOWN" and "\SEM32\PILCOR\RECEIVED" into work;
// "shutterdowner" is the one place that starts the stop.
#include "control/process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "archives/archives.h"
#include "commands/commands.h"
#include "control/admin_mailbox.h"
#include "control/command_line.h"
#include "control/settings.h"
#include "delivery/delivery_queue.h"
#include "delivery/hand_off.h"
#include "intake/intake_spool.h"
#include "lists/bounce_handling.h"
#include "lists/from_policy.h"
#include "lists/list_table.h"
#include "platform/counters.h"
#include "platform/daemon_lock.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/named_event.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "platform/tasks.h"
#include "text/language.h"
#include "transport/dmarc_policy.h"
#include "transport/encodings.h"
#include "transport/remote_mailboxes.h"
#include "transport/smtp_client.h"

namespace vorna {

namespace {

// The keyed digest of confirmation codes, from the encodings of the transport layer.
std::string HmacMd5Hex(std::string_view text, std::string_view key) {
    uint8_t digest[kDigestSize];
    HMACMD5(text, key, digest);
    return DigestToHex(digest);
}

constexpr int kWatcherUrgency = 2;
// After a wake-up, posts that come within this time are taken together in one more.
constexpr int64_t kReceivedMergeMs = 250;
// Watchers wake at least this often to look at the shutdown flag, so a stop that comes
// between their look and their wait is never missed.
constexpr int64_t kWatcherPollMs = 1000;
constexpr const char* kMainIdentity = "        ";
constexpr const char* kSettingsIdentity = "INILoad ";
constexpr const char* kQueueIdentity = "Queue   ";

std::atomic<bool> shutdownRequested{false};
std::atomic<bool> extraDetail{false};

// Semaphores and the watchers' event handles, alive from start-up to the end of the
// process (an abandoned "shutdown" watcher may still refer to them at exit).
struct ProcessState {
    Semaphore mainWakeup{0};
    Semaphore shutdownSignal{0};
    NamedEvent updated;
    NamedEvent received;
    NamedEvent shutdown;
    LogIdentity settingsIdentity;
    Task updateWatcher;
    Task shutterDowner;
    Task checkMailInWatcher;
    Task shutdownWatcher;
};

ProcessState* state = nullptr;

void UpdateWatcher(std::stop_token stop) {
    ProcessState& s = *state;
    while (!ShutdownRequested() && !stop.stop_requested()) {
        if (!s.updated.IsOpen()) DelayMs(kWatcherPollMs);  // no event: only the flag counts
        if (!s.updated.Wait(kWatcherPollMs)) continue;
        s.updated.Reset();
        if (!ShutdownRequested()) {
            const uint32_t adminIntervalBefore = CurrentSettings()->adminCheckInterval;
            LoadGlobalSettings(s.settingsIdentity, ExtraDetail());
            RefreshLists();
            // The administrator's mailbox waits by the new interval from now on.
            if (CurrentSettings()->adminCheckInterval != adminIntervalBefore) s.mainWakeup.Signal();
        }
    }
}

void CheckMailInWatcher(std::stop_token stop) {
    ProcessState& s = *state;
    LogIdentity identity = LogIdentityCreate(ProgramLogContext(), kMainIdentity);
    while (!ShutdownRequested() && !stop.stop_requested()) {
        if (!s.received.IsOpen()) DelayMs(kWatcherPollMs);
        if (!s.received.Wait(kWatcherPollMs)) continue;
        // The first post wakes the loops at once; posts that arrive while they work stay
        // posted and give one more wake-up after the pause, so a burst is still merged.
        s.received.Reset();
        NudgeDeliveryQueue();  // a returning server or freed disk drains at once
        // In remote mode too: "vornactl post received" (or a mail server's hook) fetches
        // now instead of at the next interval.
        if (ExtraDetail()) LogLine(identity, TextToBuffer(AdminLanguage(), "Vorna.checkingnew"));
        s.mainWakeup.Signal();
        if (!ShutdownRequested()) CheckAllListsNow();
        DelayMs(kReceivedMergeMs);
    }
}

void ShutdownWatcher(std::stop_token stop) {
    ProcessState& s = *state;
    NamedEvent& shutdown = s.shutdown;
    // A stop posted while no daemon ran was meant for no one. (Done here, by the task that
    // waits on the event, and before the lists load, so a real stop is not missed.)
    (void)shutdown.Reset();
    while (!ShutdownRequested() && !stop.stop_requested()) {
        if (!shutdown.IsOpen()) DelayMs(kWatcherPollMs);
        if (!shutdown.Wait(kWatcherPollMs)) continue;
        shutdown.Reset();
        s.shutdownSignal.Signal();
    }
}

void ShutterDowner(std::stop_token) {
    ProcessState& s = *state;
    s.shutdownSignal.Wait();
    shutdownRequested = true;
    s.mainWakeup.Signal();
    s.updated.Pulse();
    s.received.Pulse();
}

// A task the daemon cannot work without: a failed start stops the process with a reason.
void StartEssential(Task& task, void (*body)(std::stop_token), const char* name) {
    if (!task.Start(body, kWatcherUrgency, name))
        FatalError(std::string("The task \"") + name + "\" cannot start; Vorna stops");
}

void MainProcedure() {
    ProcessState& s = *state;
    LogIdentity identity = LogIdentityCreate(ProgramLogContext(), kMainIdentity);
    if (ScreenPresent()) {
        std::string ctrlC = TextToBuffer(AdminLanguage(), "Vorna.CtrlC");
        LockHolder hold(ScreenLock());
        ScreenWriteAt(0, 0, std::string(kProductName) + VORNA_VERSION);
        ScreenWriteAt(0, static_cast<int>(79 - std::min<size_t>(ctrlC.size(), 79)), ctrlC);
    }
    LogLine(identity, TextToBuffer(AdminLanguage(), "Vorna.started"));
    while (!ShutdownRequested()) {
        CheckAdminMailbox(identity);
        (void)s.mainWakeup.WaitWithTimeout(AdminCheckIntervalMs());
    }
    StopStartingDigests();  // a digest owed now is safe on disk; a quick stop matters more
    LogLine(identity, TextToBuffer(AdminLanguage(), "Vorna.finishing"));
}

constexpr size_t kShownWordLimit = 64;

void PrintUsage(FILE* out) {
    std::fprintf(
        out,
        "Usage: vorna [T] [X] [--help] [--version]\n"
        "  T          read the text configuration VORNA.TNI instead of VORNA.INI\n"
        "  X          log with the fullest detail\n"
        "             (the letters may be joined, as in TX, and may follow - or /)\n"
        "  -h, --help show this text\n"
        "  --version  show the version\n"
        "The current directory is the data directory. SIGINT/SIGTERM stop, SIGHUP reloads.\n"
        "Named events live in $VORNA_EVENTS (default $XDG_RUNTIME_DIR/vorna, else events\n"
        "in the data directory), private to this user; one daemon serves them. To see or\n"
        "stop a running daemon: vornactl status, vornactl post shutdown.\n");
}

// A refused word is shown as printable characters only, and not at any length.
std::string Shown(const std::string& word) {
    std::string out;
    for (char c : word.substr(0, kShownWordLimit))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return out;
}

}  // namespace

bool ShutdownRequested() {
    return shutdownRequested.load();
}
bool LocalMode() {
    return CurrentSettings()->localMode;
}
bool ExtraDetail() {
    return extraDetail.load();
}
uint32_t AdminCheckIntervalMs() {
    return CurrentSettings()->adminCheckInterval * 1000u;
}

void WakeMainLoop() {
    if (state != nullptr) state->mainWakeup.Signal();
}

int RunVorna(const std::vector<std::string>& arguments) {
    CommandLine commandLine = ParseCommandLine(arguments);
    if (commandLine.showHelp) {
        PrintUsage(stdout);
        return 0;
    }
    if (!commandLine.refused.empty()) {
        std::fprintf(stderr, "vorna: unknown argument \"%s\"\n",
                     Shown(commandLine.refused).c_str());
        PrintUsage(stderr);
        return 2;
    }
    if (commandLine.showVersion) {
        std::printf("%s%s\n", kVersionName, VORNA_VERSION);
        return 0;
    }
    std::string eventsProblem;
    if (!CheckEventsDirectory(true, eventsProblem)) {
        std::fprintf(stderr, "vorna: %s; not started\n", eventsProblem.c_str());
        return 1;
    }
    DaemonLock daemonLock;  // held to the end of the process
    pid_t holder = 0;
    if (!daemonLock.Acquire(&holder, &eventsProblem)) {
        if (holder != 0) {
            std::fprintf(stderr, "vorna: a daemon (PID %d) already serves %s\n",
                         static_cast<int>(holder), EventsDirectory().c_str());
        } else if (!eventsProblem.empty()) {
            std::fprintf(stderr, "vorna: %s; not started\n", eventsProblem.c_str());
        } else {
            std::fprintf(stderr, "vorna: cannot lock %s/%s\n", EventsDirectory().c_str(),
                         kDaemonLockName);
        }
        return 1;
    }
    // One daemon per data directory: a second one would send every post twice.
    static InstanceLock instance;  // held to the end of the process
    long dataHolder = 0;
    std::string reason;
    if (!instance.Acquire(kInstanceLockFile, dataHolder, reason)) {
        if (dataHolder > 0) {
            std::fprintf(stderr,
                         "vorna: Vorna already runs in this data directory (PID %ld); "
                         "not started\n",
                         dataHolder);
        } else {
            std::fprintf(stderr, "vorna: cannot lock %s here (%s); not started\n",
                         kInstanceLockFile, reason.c_str());
        }
        return 1;
    }
    // The counts for monitoring continue from the last run's.
    if (!LoadCounters(kCountersFileName))
        std::fprintf(stderr, "vorna: %s cannot be read; the counts start from 0\n",
                     kCountersFileName);
    static CountersRecorder counters;
    if (!RecordEventsDirectory(""))
        std::fprintf(stderr,
                     "vorna: %s cannot be written here; vornactl then finds this daemon only "
                     "with VORNA_EVENTS=%s\n",
                     kEventsRecordFile, EventsDirectory().c_str());

    // Every event the daemon uses, opened (or made) before anything starts: one that is
    // refused stops the start here with its reason.
    state = new ProcessState;  // kept to the end of the process, see ProcessState
    NamedEvent forwardMail;
    for (auto [event, name] :
         {std::pair{&state->updated, kEventUpdated}, std::pair{&state->received, kEventReceived},
          std::pair{&state->shutdown, kEventShutdown},
          std::pair{&forwardMail, kEventForwardMail}}) {
        if (!event->OpenOrCreate(name, &eventsProblem)) {
            std::fprintf(stderr, "vorna: %s; not started\n", eventsProblem.c_str());
            return 1;
        }
    }
    UseForwardMailEvent(std::move(forwardMail));

    PrepareProcessSignals();
    // After the signal mask: a thread started before it would take a SIGTERM and die.
    counters.Start(kCountersFileName, std::chrono::seconds(5));
    InitArchives();
    InitListProcessing();
    shutdownRequested = false;
    extraDetail = commandLine.extraDetail;

    InstallRemoteSender(std::make_shared<SmtpRemoteSender>());
    // Lists ask the author domain's DMARC policy in either mode.
    InstallFromRewriteCheck(DmarcFromRewriteCheck());
    // Refusals the queue meets feed the lists' bounce records as reports do.
    InstallRefusalObserver(NoteDeliveryRefusal);
    InstallRemoteMailboxes(Pop3Mailboxes());
    // A spooled message is deleted by the delivery queue once the queue holds the post.
    AllowClaimedSources(kIntakeRoot, kSpooledExtension);
    SetSettingsStore(commandLine.useTNI ? "VORNA.TNI" : "VORNA.INI", commandLine.useTNI);
    state->settingsIdentity = LogIdentityCreate(ProgramLogContext(), kSettingsIdentity);
    LoadGlobalSettings(state->settingsIdentity, ExtraDetail());
    std::string keyProblem;
    if (!StartCommandProcessing(HmacMd5Hex, keyProblem))
        LogLine(state->settingsIdentity, "Confirmation requests cannot be made: " + keyProblem);

    // The stop path runs before the lists are loaded, so that a large installation can be
    // stopped at any moment. Both watchers' events are opened before any task runs, so
    // that the stop can pulse them whatever point the watchers have reached (they were
    // opened above).
    StartEssential(state->shutterDowner, ShutterDowner, "shutterdowner");
    StartEssential(state->shutdownWatcher, ShutdownWatcher, "shutdown");
    if (!StartSignalWatcher([] { state->shutdownSignal.Signal(); },
                            [] {
                                NamedEvent updated;
                                if (updated.OpenOrCreate(kEventUpdated)) updated.Post();
                            }))
        FatalError("The signal watcher cannot start; Vorna stops");
    StartEssential(state->updateWatcher, UpdateWatcher, "update");
    StartEssential(state->checkMailInWatcher, CheckMailInWatcher, "check mail in");
    // Before any mailbox is read: a message that the queue took over just before a crash
    // must not be taken again.
    StartDeliveryQueue(ProgramLogContext(), LogIdentityCreate(ProgramLogContext(), kQueueIdentity));
    if (!ShutdownRequested()) RefreshLists();

    MainProcedure();
    state->shutterDowner.Join();
    state->updateWatcher.Stop();
    state->checkMailInWatcher.Stop();
    state->shutdownWatcher.Stop();
    StopArchives();  // no period ends while the lists stop; open ones continue next start
    StopListProcessing();
    StopDeliveryQueue();  // what still waits is resumed at the next start
    counters.Stop();
    LogShutdown();
    std::fflush(stdout);
    return 0;
}

}  // namespace vorna
