// vornactl's list and member management on the configuration store the daemon reads:
// lists, show, members, newlist, rmlist, add, remove, set. Each change is saved
// crash-safely under the store's writer lock, marks the list for re-reading ("changed")
// and posts UPDATED when a daemon listens.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"

namespace vorna {

// True for the subcommands handled here.
bool IsListCommand(const std::string& word);

// Runs one subcommand (args[0]); "--config FILE" may stand anywhere after it. Exit codes:
// 0 done, 1 refused or failed (nothing written), 2 wrong use.
int RunListCommand(std::vector<std::string> args, std::ostream& out, std::ostream& err);

// For "vornactl status": the mode of the configuration in the current directory and, in
// local mode, the lists with messages waiting in their mailboxes. Nothing without a store.
void WriteStoreStatus(std::ostream& out);

// What "vornactl remove LIST ADDRESS" does, for other callers (the web's one-click
// unsubscribe): the member removed under the store's writer lock, the list marked
// changed, the daemon told. configPath empty: the store in the current directory. What
// vornactl would print goes to out and err.
enum class MemberRemoval : uint8_t { kRemoved, kNotMember, kNoList, kFailed };
MemberRemoval RemoveMemberFromStore(const std::string& configPath, const std::string& list,
                                    const std::string& address, std::ostream& out,
                                    std::ostream& err);

// Read only, without the writer lock: the list's name as the store has it (found by the
// address case rule) and whether the address is one of its members; nothing when the store
// cannot be read or holds no such list.
struct StoredListView {
    std::string name;
    bool member = false;
};
std::optional<StoredListView> ReadStoredList(const std::string& configPath, std::string_view list,
                                             std::string_view address);
// The daemon's data directory for the configuration (empty: the current one, else ending
// in "/").
std::string DataDirectoryOfConfig(const std::string& configPath);
// The store of the configuration opened read-only, without the writer lock (as "vornactl
// show" opens it); empty when it cannot be read.
[[nodiscard]] ConfigHandle OpenConfigForReading(const std::string& configPath);

// Tells the daemon of the configuration to check its lists now (RECEIVED), as "vornactl
// approve" does after a decision; what became of it goes to out and err.
void AskDaemonToCheckLists(const std::string& configPath, const char* later, std::ostream& out,
                           std::ostream& err);

// The usage lines of these subcommands.
const char* ListCommandUsage();

}  // namespace vorna
