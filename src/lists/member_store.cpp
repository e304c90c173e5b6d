// Member sets in the store; see member_store.h.
#include "lists/member_store.h"

namespace vorna {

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
    if (LoadMemberSet(store, listName, "names", older).count == 0) return true;
    MemberSet members;
    LoadMemberSet(store, listName, "Members", members);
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
    if (ConfigItemSize(store, listName, "Owners", size)) {
        LoadMemberSet(store, listName, "Owners", set);
        return;
    }
    std::string single;
    if (!ConfigReadString(store, listName, "ListOwner", single, kMemberAddressLimit))
        (void)ConfigReadString(store, listName, "Moderator", single, kMemberAddressLimit);
    if (!single.empty()) set.AddMember(single, kOrdinaryMember);
}

}  // namespace vorna
