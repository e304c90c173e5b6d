// The command line of vorna-companion; see companion_program.h.
#include "companion/companion_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "companion/companion_settings.h"
#include "companion/failure_report.h"
#include "companion/forward_sender.h"
#include "companion/store_delivery.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/named_event.h"
#include "platform/signals.h"
#include "text/language.h"
#include "transport/transport_settings.h"

namespace vorna {

namespace {

// The target that Run hands to SetLogTargets together with an empty file name.
constexpr int kLogToScreen = 2;

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "Usage:\n"
                 "  vorna-companion [-C DIR] [-T] deliver ACCOUNT [-f SENDER]\n"
                 "      store the message on standard input for a list or the administrator\n"
                 "  vorna-companion [-C DIR] [-T] run\n"
                 "      send the forward files through the relay (CompanionRelay)\n"
                 "  -C DIR  the list daemon's data directory (default: the current one)\n"
                 "  -T      read VORNA.TNI (also chosen when only it exists)\n"
                 "Exit codes of deliver: 0 stored, 64 usage, 65 too large, 67 no such "
                 "account, 75 try again later.\n");
}

void Complain(const std::string& text) {
    std::fprintf(stderr, "vorna-companion: %s\n", text.c_str());
}

// The store is chosen in the current directory, which "-C" may already have changed. storeName is
// passed back for messages, and opened is false when the store could not be opened.
CompanionSettings LoadSettings(bool wantText, bool& opened, std::string& storeName) {
    bool useText = false;
    storeName = ChooseStore(wantText, useText);
    return ReadCompanionSettings(storeName, useText, GetProgramDirectory(), opened);
}

// Accepts "-f SENDER" or "-fSENDER" and one account word. A second bare word or any other dash
// option is a usage error (64), so "deliver news -f a@b" and "deliver news -fa@b" both give the
// account "news" and the sender "a@b".
int Deliver(const std::vector<std::string>& args, bool wantText) {
    std::optional<std::string> sender;
    std::string account;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-f" && i + 1 < args.size()) {
            sender = args[++i];
        } else if (args[i].rfind("-f", 0) == 0 && args[i].size() > 2) {
            sender = args[i].substr(2);
        } else if (account.empty() && !args[i].empty() && args[i][0] != '-') {
            account = args[i];
        } else {
            PrintUsage(stderr);
            return kExitUsage;
        }
    }
    if (account.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (!sender) {
        // The SENDER environment variable is used only when no -f was given; otherwise the sender
        // stays unset.
        if (const char* env = std::getenv("SENDER")) sender = env;
    }
    bool opened = false;
    std::string storeName;
    CompanionSettings settings = LoadSettings(wantText, opened, storeName);
    if (!opened) {
        // Without the lists nobody can be told apart from a stranger: the MTA keeps the
        // message until the configuration can be read.
        Complain("configuration " + storeName + " cannot be read; message not stored");
        return kExitTempFail;
    }
    // The daemon learns of the message through RECEIVED; an events directory or event file
    // that is not private to this user is refused, and the MTA keeps the message.
    NamedEvent received;
    std::string problem;
    if (!received.OpenOrCreate(kEventReceived, &problem)) {
        Complain(problem + "; message not stored");
        return kExitTempFail;
    }
    // The message is read from standard input. Any outcome other than stored is reported on
    // stderr, and its code is the exit code listed in the usage text.
    StoreOutcome outcome = StoreMessage(settings, account, sender, STDIN_FILENO);
    if (outcome.exitCode != kExitStored) Complain(outcome.problem);
    return outcome.exitCode;
}

// The sender's settings from the store; false (logged) when the forward directory is
// missing and cannot be made.
bool SendingSettings(bool wantText, const LogIdentity& identity, ForwardSenderSettings& sending) {
    bool opened = false;
    std::string storeName;
    // Unlike deliver, an unreadable store does not stop the run: the defaults are used and logged.
    CompanionSettings settings = LoadSettings(wantText, opened, storeName);
    LogLine(identity, opened ? "Settings read from " + storeName
                             : "Configuration " + storeName + " not readable: defaults in use");
    for (const std::string& note : settings.notes) LogLine(identity, note);

    sending = ForwardSenderSettings{};
    sending.directory = PosixPath(settings.global.forwardDirectory);
    // A missing forward directory is created. If that fails, Run ends with code 1.
    if (!DirectoryExists(sending.directory) && !MakeDirectory(sending.directory)) {
        LogLine(identity, "ERROR: forward directory " + sending.directory + " cannot be made");
        return false;
    }
    // The administrator's language is opened here, before SmtpSettingsOf reads settings.global.
    settings.global.adminLanguageHandle =
        OpenLanguage(kLanguageStem, settings.global.adminLanguage);
    // The daemon's SMTP values are taken as they are, except the server and port, which become the
    // companion's relay.
    SmtpSettings smtp = SmtpSettingsOf(settings.global);
    sending.smtp.domain = smtp.domain;
    sending.smtp.server = settings.relayHost;
    sending.smtp.port = settings.relayPort;
    sending.smtp.language = smtp.language;
    sending.smtp.useSmtpAuth = smtp.useSmtpAuth;
    sending.smtp.usePopBeforeSmtp = smtp.usePopBeforeSmtp;
    sending.smtp.popBeforeSmtpAddress = smtp.popBeforeSmtpAddress;
    sending.smtp.popBeforeSmtpPort = smtp.popBeforeSmtpPort;
    sending.smtp.userName = smtp.userName;
    sending.smtp.password = smtp.password;
    sending.smtp.tls = smtp.tls;  // SMTPTLS, TLSVerify and TLSCAFile, as the daemon uses them
    sending.smtp.logDetail = settings.global.logDetail;
    sending.smtp.identity = identity;
    sending.connections = settings.connections;
    // For example, 5 give-up days gives an age of 120 hours; giveUpDays is already the store's
    // value or the daemon's queue days.
    sending.giveUpAge = std::chrono::hours(24) * settings.giveUpDays;
    sending.identity = identity;
    // Like any MTA, the companion returns what it cannot deliver to the envelope sender
    // when that is one of its lists' bounce addresses.
    sending.onFailure = [settings, identity](const std::string& sender,
                                             const std::string& recipient, const std::string& reply,
                                             bool givenUp) {
        // An empty result means the report was stored or was not needed.
        std::string problem = ReturnFailureReport(settings, sender, recipient, reply, givenUp);
        if (!problem.empty())
            LogLine(identity, "The failure report for " + recipient + " to " + sender +
                                  " could not be stored: " + problem);
    };
    LogLine(identity, "Sending forward files from " + sending.directory + " through " +
                          settings.relayHost + ":" + std::to_string(settings.relayPort));
    return true;
}

int Run(bool wantText) {
    PrepareProcessSignals();
    LogContextPtr context = LogContextCreate();
    // Logging goes to the screen only, with no log file.
    SetLogTargets(context.get(), "", kLogToScreen);
    LogIdentity identity = LogIdentityCreate(context.get(), "Companio");

    // One sending side per data directory: a second would send every forward file twice.
    InstanceLock instance;
    long holder = 0;
    std::string lockProblem;
    // A positive holder is the PID of the process that owns the lock; otherwise lockProblem says
    // why the lock could not be taken.
    if (!instance.Acquire(kCompanionLockFile, holder, lockProblem)) {
        LogLine(identity, holder > 0 ? "ERROR: vorna-companion run already runs in this data "
                                       "directory (PID " +
                                           std::to_string(holder) + "); not started"
                                     : "ERROR: cannot lock " + std::string(kCompanionLockFile) +
                                           " here (" + lockProblem + "); not started");
        FlushLogFiles();
        return 1;
    }

    // SIGTERM and SIGINT end the run; SIGHUP ends the current round, which starts again
    // with the settings read anew.
    std::mutex mutex;
    // stopping and round are shared with the signal watcher's callbacks, so both are only touched
    // under mutex.
    bool stopping = false;
    std::stop_source round;
    // stopping, once set, is never cleared, so a reload request after a terminate cannot restart
    // the loop. Both kinds of request stop the current round.
    auto stop = [&](bool forGood) {
        std::lock_guard<std::mutex> hold(mutex);
        stopping = stopping || forGood;
        round.request_stop();
    };
    {
        // The event is opened once only to check that it can be made before starting; the sender
        // opens its own each round.
        NamedEvent forwardMail;
        std::string problem;
        if (!forwardMail.OpenOrCreate(kEventForwardMail, &problem)) {
            LogLine(identity, "ERROR: " + problem + "; not started");
            FlushLogFiles();
            return 1;
        }
    }
    // The first callback ends the run for good and the second only ends the round.
    if (!StartSignalWatcher([&] { stop(true); }, [&] { stop(false); })) {
        LogLine(identity, "ERROR: the signal watcher cannot start");
        return 1;
    }
    int code = 0;
    while (true) {
        ForwardSenderSettings sending;
        // Settings are read anew at the start of every round, which is how a reload takes effect.
        if (!SendingSettings(wantText, identity, sending)) {
            code = 1;
            break;
        }
        std::stop_token token;
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (stopping) break;
            round = std::stop_source();
            token = round.get_token();
        }
        // Blocks until the token is stopped by a signal callback.
        ForwardSender(sending).Run(token);
        // When a round ends without a terminate, it was a reload, and the loop starts again with
        // new settings.
        std::lock_guard<std::mutex> hold(mutex);
        if (stopping) break;
        LogLine(identity, "Reloading the settings");
    }
    LogLine(identity, "Stopped");
    FlushLogFiles();
    return code;
}

}  // namespace

// -T and -C may come in any order and repeat before the command. -C changes directory at once, so
// the store, the lock file and relative forward paths are all looked up there.
int CompanionMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool wantText = false;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "-T") {
            wantText = true;
        } else if (args[i] == "-C" && i + 1 < args.size()) {
            // A directory that cannot be entered gives 75, so a delivering MTA keeps the message.
            if (chdir(args[i + 1].c_str()) != 0) {
                Complain("cannot change to " + args[i + 1] + ": " + std::strerror(errno));
                return kExitTempFail;
            }
            ++i;
        } else {
            // The first word that is not a global option is the command.
            break;
        }
    }
    // No command prints the usage on stderr with 64; --help and -h print it on stdout with 0.
    if (i == args.size() || args[i] == "--help" || args[i] == "-h") {
        PrintUsage(i == args.size() ? stderr : stdout);
        return i == args.size() ? kExitUsage : 0;
    }
    if (args[i] == "--version") {
        std::printf("vorna-companion %s\n", VORNA_VERSION);
        return 0;
    }
    // The words after the command: deliver parses them, and run accepts none, so extra words give
    // the usage error.
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (args[i] == "deliver") return Deliver(rest, wantText);
    if (args[i] == "run" && rest.empty()) return Run(wantText);
    PrintUsage(stderr);
    return kExitUsage;
}

}  // namespace vorna
