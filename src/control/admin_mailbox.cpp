// The administrator's mailbox: every message its filter accepts is handed to the command
// processor and then deleted.
#include "control/admin_mailbox.h"

#include <memory>

#include "commands/commands.h"
#include "delivery/mailbox.h"
#include "platform/files.h"
#include "platform/filter_program.h"
#include "platform/tasks.h"
#include "settings/global_settings.h"

namespace vorna {

namespace {

struct AdminState {
    Lock lock;  // taken by a whole pass and by the renewal of the mailbox
    std::unique_ptr<Mailbox> mailbox;
};

AdminState& State() {
    static AdminState* state = new AdminState;  // used by the main loop up to the process end
    return *state;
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
    for (std::string path = s.mailbox->NextMessage(identity); !path.empty();
         path = s.mailbox->NextMessage(identity)) {
        if (RunFilter(settings->adminFilter, path) != 0) {
            if (settings->logDetail > 0)
                LogLine(identity, TextToBuffer(settings->adminLanguageHandle,
                                               "ListChecker.rejectedbyfilter"));
            s.mailbox->DeleteMessage(identity);
            if (FileExists(path)) return;  // undeletable: the next refill would loop on it
            continue;
        }
        (void)HandleCommandMessage(path, identity);
        s.mailbox->DeleteMessage(identity);
        if (FileExists(path)) return;  // undeletable: the next refill would loop on it
    }
}

}  // namespace vorna
