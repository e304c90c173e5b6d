// Member sets in the configuration store: the "Members" and "Owners" keys of a list's
// application, and the migration of the older "names" key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config_store.h"
#include "lists/members.h"

namespace vorna {

struct LoadedMembers {
    size_t count = 0;
    size_t digests = 0;
};

// Appends every stored entry of the key to the set; a missing key adds nothing.
LoadedMembers LoadMemberSet(const ConfigHandle& store, std::string_view application,
                            std::string_view key, MemberSet& set);
// Appends a list's owners: the "Owners" key when it is there, else the one owner of a store
// from before it ("ListOwner", else "Moderator").
void LoadOwnerSet(const ConfigHandle& store, std::string_view listName, MemberSet& set);
// Replaces the key's value with the set's stored form.
[[nodiscard]] bool StoreMemberSet(const ConfigHandle& store, std::string_view application,
                                  std::string_view key, const MemberSet& set);
// Makes one change in the key's set as the daemon's store holds it now, not as the list
// last read it: vornactl (or a hand edit) may have saved the set since, and writing the
// older copy back would undo that. The store's lock keeps other writers out from the read
// to the save. stored receives the saved set; reason says why it failed.
[[nodiscard]] bool ChangeStoredSet(std::string_view listName, std::string_view key,
                                   const std::function<void(MemberSet&)>& change, MemberSet& stored,
                                   std::string& reason);
// Merges a non-empty "names" value into "Members" (sorted, flags ANDed where both have an
// address) and deletes "names". False when the merged set could not be stored; "names"
// is then kept.
bool MigrateMemberNames(const ConfigHandle& store, std::string_view listName);

}  // namespace vorna
