// The administrator's mailbox; command processing joins it when the command subsystem
// exists.
#include "control/admin_mailbox.h"

namespace vorna {

void CheckAdminMailbox(const LogIdentity& identity) { (void)identity; }

}  // namespace vorna
