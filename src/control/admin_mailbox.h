// One pass over the administrator's mailbox: each command message is filtered and handed
// to the command processor, then deleted.
#pragma once

#include "platform/log.h"

namespace vorna {

void CheckAdminMailbox(const LogIdentity& identity);

}  // namespace vorna
