// Member sets in the store; see member_store.h.
#include "lists/member_store.h"

#include "lists/list_table.h"

namespace vorna {

// When the key cannot be read, count and digests stay 0 and the set is left as it was, so callers
// see a missing key as an empty one.
LoadedMembers LoadMemberSet(const ConfigHandle& store, std::string_view application,
                            std::string_view key, MemberSet& set) {
    LoadedMembers loaded;
    std::string value;
    if (!ConfigRead(store, application, key, value)) return loaded;
    loaded.count = set.AppendSerialised(value, &loaded.digests);
    return loaded;
}

bool StoreMemberSet(const ConfigHandle& store, std::string_view application, std::string_view key,
                    const MemberSet& set) {
    return ConfigWrite(store, application, key, set.SerialiseMembers());
}

bool MigrateMemberNames(const ConfigHandle& store, std::string_view listName) {
    MemberSet older;
    // A "names" key that is absent or holds no entries leaves nothing to migrate, so the call
    // succeeds without touching "Members".
    if (LoadMemberSet(store, listName, "names", older).count == 0) return true;
    MemberSet members;
    LoadMemberSet(store, listName, "Members", members);
    // MergeSorted needs both sets ordered by CompareAddresses. For example, "B@x" in "Members"
    // with flags 3 and "b@x" in "names" with flags 2 compare equal, so the entry keeps its "B@x"
    // spelling with flags 3 & 2 = 2.
    members.Sort();
    older.Sort();
    members.MergeSorted(older);
    // The older key goes only once its members are safely in "Members".
    if (!StoreMemberSet(store, listName, "Members", members)) return false;
    ConfigDeleteKey(store, listName, "names");
    return true;
}

void LoadOwnerSet(const ConfigHandle& store, std::string_view listName, MemberSet& set) {
    size_t size = 0;
    // The size only shows whether "Owners" exists, so an existing "Owners" key wins over the older
    // keys even when it holds no entries.
    if (ConfigItemSize(store, listName, "Owners", size)) {
        LoadMemberSet(store, listName, "Owners", set);
        return;
    }
    std::string single;
    if (!ConfigReadString(store, listName, "ListOwner", single, kMemberAddressLimit))
        (void)ConfigReadString(store, listName, "Moderator", single, kMemberAddressLimit);
    if (!single.empty()) set.AddMember(single, kOrdinaryMember);
}

bool ChangeStoredSet(std::string_view listName, std::string_view key,
                     const std::function<void(MemberSet&)>& change, MemberSet& stored,
                     std::string& reason) {
    ConfigHandle store = ConfigOpen(ListStoreName(), ListStoreIsText());
    if (!store) {
        reason = "the configuration store " + ListStoreName() + " cannot be opened for writing";
        return false;
    }
    // The set is read inside the opened store, so it reflects the latest save. The read appends,
    // so any entries already in stored are kept ahead of the loaded ones and saved with them.
    LoadMemberSet(store, listName, key, stored);
    change(stored);
    if (!StoreMemberSet(store, listName, key, stored)) {
        reason = "the " + std::string(key) + " list cannot be written into the configuration store";
        (void)ConfigClose(store);
        return false;
    }
    // The store is saved on close, so a failed close fails the whole change even after a good
    // write. By then stored already holds the changed set.
    if (!ConfigClose(store)) {
        reason = "the configuration store " + ListStoreName() + " cannot be saved";
        return false;
    }
    return true;
}

}  // namespace vorna
