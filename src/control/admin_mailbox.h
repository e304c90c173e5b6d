// The administrator's mailbox: opened anew for the administrator's account after every
// settings load, and one pass over it that hands each accepted command message to the
// command processor.
#pragma once

#include "platform/log.h"
#include "text/language.h"

namespace vorna {

// Opens the mailbox of the account the newest settings name. Waits for a pass that is
// running, so a pass never sees half of the old and half of the new mailbox.
void RenewAdminMailbox();

// The administrator's language handle in use (for log texts).
LanguageHandle AdminLanguage();

void CheckAdminMailbox(const LogIdentity& identity);

}  // namespace vorna
