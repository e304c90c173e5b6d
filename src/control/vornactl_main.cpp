// vornactl: the operator's tool. Posts and waits for named events; more commands join as
// the subsystems grow.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config/config_tool.h"
#include "control/list_admin.h"
#include "control/postfix_maps.h"
#include "control/queue_report.h"
#include "platform/daemon_lock.h"
#include "platform/named_event.h"
#include "webarchive/archive_command.h"

namespace {

// The three %s insert the usage lines of postfix-maps, the list commands and the archive commands
// between the fixed lines.
void PrintUsage(FILE* out) {
    std::fprintf(
        out,
        "Usage:\n"
        "  vornactl status                       whether a daemon serves $VORNA_EVENTS, its PID\n"
        "  vornactl queue                        the messages in progress: recipients done and "
        "waiting,\n"
        "                                        the next try and the last error\n"
        "  vornactl post updated|shutdown|received|forwardmail\n"
        "  vornactl wait forwardmail [SECONDS]   wait for the next pulse (exit 1 on time-out)\n"
        "  vornactl dump FILE                    print a configuration file (.INI or .TNI) in text "
        "form\n"
        "  vornactl convert SOURCE TARGET        convert between .INI and .TNI by the extensions\n"
        "  vornactl --help | --version\n"
        "%s%s%s"
        "Named events live in $VORNA_EVENTS (default $XDG_RUNTIME_DIR/vorna, else events in\n"
        "the current directory), as for the daemon; without it, where the daemon of the data\n"
        "directory recorded them (vorna.events).\n",
        vorna::PostfixMapsUsage(), vorna::ListCommandUsage(), vorna::ArchiveCommandUsage());
}

// The events the daemon itself waits for; a post of one with no daemon is refused.
bool DaemonEvent(const std::string& word) {
    // forwardmail is left out, so it can be posted or awaited whether or not a daemon runs.
    return word == "updated" || word == "shutdown" || word == "received";
}

// An events directory that is not private to this user is never used: false (with the
// reason told) when it is refused. create: make it when it is missing.
bool EventsDirectoryUsable(bool create) {
    std::string problem;
    if (vorna::CheckEventsDirectory(create, problem)) return true;
    std::fprintf(stderr, "vornactl: %s\n", problem.c_str());
    return false;
}

int Status() {
    // Status never creates the events directory; it only looks at one that is already there.
    if (!EventsDirectoryUsable(false)) return 1;
    std::string problem;
    // A problem while looking gives exit 1 with the reason; no listening daemon also gives exit 1,
    // so a script can test the exit code alone.
    std::optional<pid_t> pid = vorna::ListeningDaemon(&problem);
    if (!problem.empty()) {
        std::fprintf(stderr, "vornactl: %s\n", problem.c_str());
        return 1;
    }
    if (!pid) {
        std::printf("No Vorna daemon serves %s\n", vorna::EventsDirectory().c_str());
        return 1;
    }
    std::printf("Vorna daemon running, PID %d, events in %s\n", static_cast<int>(*pid),
                vorna::EventsDirectory().c_str());
    // Flushed so this line comes out before what the store and queue reports write through
    // std::cout.
    std::fflush(stdout);
    vorna::WriteStoreStatus(std::cout);
    vorna::WriteQueueSummary(std::cout);
    return 0;
}

// Returns null for an unknown word, which Post turns into exit 2.
const char* EventFor(const std::string& word) {
    if (word == "updated") return vorna::kEventUpdated;
    if (word == "shutdown") return vorna::kEventShutdown;
    if (word == "received") return vorna::kEventReceived;
    if (word == "forwardmail") return vorna::kEventForwardMail;
    return nullptr;
}

int Post(const std::string& word) {
    const char* name = EventFor(word);
    if (name == nullptr) {
        std::fprintf(stderr, "vornactl: unknown event %s\n", word.c_str());
        return 2;
    }
    // The directory is created only for forwardmail; for a daemon event a missing directory means
    // no daemon, so nothing is made.
    if (!EventsDirectoryUsable(!DaemonEvent(word))) return 1;
    std::string problem;
    // Posting a daemon event with no daemon listening is refused, so no post is left waiting for a
    // later daemon.
    if (DaemonEvent(word) && !vorna::ListeningDaemon(&problem)) {
        if (!problem.empty()) {
            std::fprintf(stderr, "vornactl: %s; nothing posted\n", problem.c_str());
            return 1;
        }
        std::fprintf(stderr, "vornactl: no Vorna daemon is listening in %s; nothing posted\n",
                     vorna::EventsDirectory().c_str());
        return 1;
    }
    vorna::NamedEvent event;
    if (!event.OpenOrCreate(name, &problem)) {
        std::fprintf(stderr, "vornactl: %s; nothing posted\n", problem.c_str());
        return 1;
    }
    if (!event.Post()) {
        std::fprintf(stderr, "vornactl: cannot post %s in %s\n", name,
                     vorna::EventsDirectory().c_str());
        return 1;
    }
    return 0;
}

// Only forwardmail can be awaited; SECONDS may be fractional, so "2.5" becomes 2500 ms, and
// without it -1 is passed to Wait.
int WaitFor(const std::string& word, const std::vector<std::string>& rest) {
    if (word != "forwardmail") {
        std::fprintf(stderr, "vornactl: only forwardmail can be waited for\n");
        return 2;
    }
    long long milliseconds = -1;
    if (!rest.empty()) {
        char* end = nullptr;
        double seconds = std::strtod(rest[0].c_str(), &end);
        // Refuses an empty word, trailing characters such as "5s", and negative values, each with
        // exit 2.
        if (end == rest[0].c_str() || *end != '\0' || seconds < 0) {
            std::fprintf(stderr, "vornactl: not a number of seconds: %s\n", rest[0].c_str());
            return 2;
        }
        milliseconds = static_cast<long long>(seconds * 1000);
    }
    if (!EventsDirectoryUsable(true)) return 1;
    vorna::NamedEvent event;
    std::string problem;
    if (!event.OpenOrCreate(vorna::kEventForwardMail, &problem)) {
        std::fprintf(stderr, "vornactl: %s\n", problem.c_str());
        return 1;
    }
    // Exit 0 when a pulse came, 1 when the wait ended without one.
    return event.Wait(milliseconds) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // With no command, the usage goes to stderr and the exit code is 2, the same as for wrong use.
    if (args.empty()) {
        std::fprintf(stderr, "vornactl: a command is missing\n");
        PrintUsage(stderr);
        return 2;
    }
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("vornactl (Vorna) %s\n", VORNA_VERSION);
        return 0;
    }
    // status and queue take no further words; extra words fall through to the error at the end.
    if (command == "status" && args.size() == 1) return Status();
    if (command == "queue" && args.size() == 1) return vorna::RunQueueReport(std::cout);
    // These commands are handled before the recorded events directory is adopted, so they run
    // without it.
    if (command == "postfix-maps") return vorna::RunPostfixMaps(args, std::cout, std::cerr);
    if (vorna::IsListCommand(command)) return vorna::RunListCommand(args, std::cout, std::cerr);
    if (vorna::IsArchiveCommand(command))
        return vorna::RunArchiveCommand(args, std::cout, std::cerr);
    // The daemon of this data directory recorded where its events are.
    (void)vorna::AdoptRecordedEventsDirectory("");
    // post, wait, dump and convert run after the adoption, so post and wait reach the events
    // directory the daemon recorded.
    if (command == "post" && args.size() == 2) return Post(args[1]);
    if (command == "wait" && (args.size() == 2 || args.size() == 3))
        return WaitFor(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (command == "dump" && args.size() == 2)
        return vorna::RunConfigDump(args[1], std::cout, std::cerr);
    if (command == "convert" && args.size() == 3)
        return vorna::RunConfigConvert(args[1], args[2], std::cerr);
    // Only the first 64 characters of the command are echoed.
    std::fprintf(stderr, "vornactl: unknown command or wrong arguments: %s\n",
                 command.substr(0, 64).c_str());
    PrintUsage(stderr);
    return 2;
}
