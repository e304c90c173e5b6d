// The administrator's mailbox: every message its filter accepts is handed to the command
// processor and then deleted.
#include "control/admin_mailbox.h"

#include <memory>
#include <string>

#include "commands/command_parser.h"
#include "commands/commands.h"
#include "intake/mailbox.h"
#include "lists/message_io.h"
#include "platform/counters.h"
#include "platform/files.h"
#include "platform/filter_program.h"
#include "platform/tasks.h"
#include "settings/global_settings.h"

namespace vorna {

namespace {

struct AdminState {
    Lock lock;  // taken by a whole pass and by the renewal of the mailbox
    std::unique_ptr<Mailbox> mailbox;
    bool saidNoLanguage = false;  // the wait for a language file is logged once
};

AdminState& State() {
    static AdminState* state = new AdminState;  // used by the main loop up to the process end
    return *state;
}

// A command message over MaxMessageSize is not read: it is logged with its sender, its
// size and the limit.
bool IsTooLarge(const std::string& path, const GlobalSettings& settings,
                const LogIdentity& identity) {
    uint64_t size = FileSize(path);
    if (!ExceedsMessageSizeLimit(size, settings.maxMessageSize)) return false;
    std::string requester = "?";
    if (FileHandle message = FileOpenExisting(path, false)) {
        MessageReader reader(message);
        std::string found = ReadCommandHeader(reader).requester;
        if (!found.empty()) requester = found;
    }
    LogLine(identity, TextToBufferABN(settings.adminLanguageHandle, "ListAdmin.toolarge", requester,
                                      std::to_string(size), settings.maxMessageSize));
    return true;
}

}  // namespace

void RenewAdminMailbox() {
    SettingsSnapshot settings = CurrentSettings();
    std::unique_ptr<Mailbox> mailbox = OpenMailbox(settings->adminName);
    LoginMailbox(*mailbox, settings->adminLoginName, settings->adminPassword);
    AdminState& s = State();
    LockHolder hold(s.lock);
    s.mailbox = std::move(mailbox);
}

LanguageHandle AdminLanguage() {
    return CurrentSettings()->adminLanguageHandle;
}

void CheckAdminMailbox(const LogIdentity& identity) {
    PinnedSettings settings;  // one configuration for the whole pass
    AdminState& s = State();
    LockHolder hold(s.lock);
    if (!s.mailbox) return;
    // Every reply is made of the language texts: without them each would be empty. The
    // command mail waits in the mailbox until a language file is installed.
    if (!settings->defaultLanguageHandle) {
        if (!s.saidNoLanguage)
            LogLine(identity,
                    "Command mail waits: no language file is installed, so no reply "
                    "could be written");
        s.saidNoLanguage = true;
        return;
    }
    s.saidNoLanguage = false;
    for (std::string path = s.mailbox->NextMessage(identity); !path.empty();
         path = s.mailbox->NextMessage(identity)) {
        CountUp("vorna_command_messages_taken_total");
        FilterOutcome filter;
        if (IsTooLarge(path, *settings, identity)) {
            // logged there; removed like any refused message
        } else if (filter = RunFilter(settings->adminFilter, path);
                   filter.verdict == FilterOutcome::Verdict::kUndecided) {
            LogLine(identity, "The administrator's filter program decided nothing (" +
                                  filter.problem + "); the message waits for the next pass");
            return;
        } else if (filter.verdict == FilterOutcome::Verdict::kRejected) {
            if (settings->logDetail > 0)
                LogLine(identity, TextToBuffer(settings->adminLanguageHandle,
                                               "ListChecker.rejectedbyfilter"));
        } else {
            // A reply the queue cannot take now: the message stays for the next pass.
            if (HandleCommandMessage(path, identity) == ReplyOutcome::kNotTaken) return;
        }
        s.mailbox->DeleteMessage(identity);
        if (FileExists(path)) return;  // undeletable: the next refill would loop on it
    }
}

}  // namespace vorna
