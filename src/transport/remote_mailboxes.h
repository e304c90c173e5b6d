// The POP3 side of remote mode's mailboxes: each account's mail fetched from the POP3
// server of the settings into its intake spool, installed into the intake module at start.
#pragma once

#include "intake/mailbox.h"

namespace vorna {

// Makes a POP3 source per mailbox, with the login given and the server of the settings
// snapshot seen at its first fetch.
RemoteMailboxFactory Pop3Mailboxes();

}  // namespace vorna
