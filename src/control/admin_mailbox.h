// The administrator's mailbox: its settings, replaced at every settings load, and one
// pass over it that hands each accepted command message to the command processor.
#pragma once

#include <string>

#include "platform/log.h"
#include "text/language.h"

namespace vorna {

struct AdminParameters {
    std::string adminName;
    std::string loginName;
    std::string password;
    LanguageHandle adminLanguage;
    LanguageHandle defaultLanguage;
    int logDetail = 1;
    std::string filter;
    bool replyToErrors = true;
};

// Replaces the administrator's settings and mailbox. Waits for a pass that is running,
// so a pass never sees half of the old and half of the new settings; the old mailbox and
// language handles are released here.
void SetAdminParameters(const AdminParameters& parameters);

// The administrator's language handle in use (for log texts).
LanguageHandle AdminLanguage();

void CheckAdminMailbox(const LogIdentity& identity);

}  // namespace vorna
