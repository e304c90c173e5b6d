// vornactl's list and member management on the configuration store the daemon reads:
// lists, show, members, newlist, rmlist, add, remove, set. Each change is saved
// crash-safely under the store's writer lock, marks the list for re-reading ("changed")
// and posts UPDATED when a daemon listens.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vorna {

// True for the subcommands handled here.
bool IsListCommand(const std::string& word);

// Runs one subcommand (args[0]); "--config FILE" may stand anywhere after it. Exit codes:
// 0 done, 1 refused or failed (nothing written), 2 wrong use.
int RunListCommand(std::vector<std::string> args, std::ostream& out, std::ostream& err);

// For "vornactl status": the mode of the configuration in the current directory and, in
// local mode, the lists with messages waiting in their mailboxes. Nothing without a store.
void WriteStoreStatus(std::ostream& out);

// The usage lines of these subcommands.
const char* ListCommandUsage();

}  // namespace vorna
