// The administrator's mailbox: every message its filter accepts is handed to the command
// processor and then deleted.
#include "control/admin_mailbox.h"

#include <memory>

#include "commands/commands.h"
#include "control/mail_store.h"
#include "platform/files.h"
#include "platform/filter_program.h"
#include "platform/tasks.h"

namespace vorna {

namespace {

struct AdminState {
    Lock lock;  // taken by a whole pass and by the replacement of the settings
    std::unique_ptr<Mailbox> mailbox;
    std::string filter;
    LanguageHandle language;
    int logDetail = 1;
};

AdminState& State() {
    static AdminState* state = new AdminState;  // used by the main loop up to the process end
    return *state;
}

}  // namespace

void SetAdminParameters(const AdminParameters& p) {
    std::unique_ptr<Mailbox> mailbox = SetCommandOptions(
        p.adminName, p.adminLanguage, p.defaultLanguage, p.logDetail, p.replyToErrors);
    LoginMailbox(*mailbox, p.loginName, p.password);
    AdminState& s = State();
    LockHolder hold(s.lock);
    s.mailbox = std::move(mailbox);
    s.filter = p.filter;
    s.language = p.adminLanguage;
    s.logDetail = p.logDetail;
}

LanguageHandle AdminLanguage() {
    AdminState& s = State();
    LockHolder hold(s.lock);
    return s.language;
}

void CheckAdminMailbox(const LogIdentity& identity) {
    AdminState& s = State();
    LockHolder hold(s.lock);
    if (!s.mailbox) return;
    for (std::string path = s.mailbox->NextMessage(identity); !path.empty();
         path = s.mailbox->NextMessage(identity)) {
        if (RunFilter(s.filter, path) != 0) {
            if (s.logDetail > 0)
                LogLine(identity, TextToBuffer(s.language, "ListChecker.rejectedbyfilter"));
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
