// The list table and the questions other modules ask about lists. Lock order: the table
// lock is never held together with a list's lock (look-ups copy the table first).
#include <algorithm>

#include "archives/archives.h"
#include "lists/list_module.h"
#include "platform/screen.h"

namespace vorna {

ListModule& Module() {
    // A function-local static is initialized once, on first call, even when several threads call
    // at the same time; the module is never deleted.
    static ListModule* module = new ListModule;  // outlives every task that uses it
    return *module;
}

std::string AdminText(std::string_view key, std::string_view a) {
    // The administrator's language comes from the settings snapshot the calling thread has pinned,
    // so the log texts follow that snapshot.
    return TextToBufferA(ListAdminLanguage(), key, a);
}

// ---- module life ----

void InitListProcessing() {
    ListModule& m = Module();
    // The context is created only when absent, so a second start keeps the one already open.
    if (!m.logContext) m.logContext = LogContextCreate();
    if (ScreenPresent()) {
        ScreenClear();
        SetScrollRegion(2, 30);
    }
    StartListChecker();
    StartDigestScheduler();
}

void StopListProcessing() {
    ListModule& m = Module();
    // The digest scheduler and the list checker stop in the reverse of the order they started.
    StopDigestScheduler();
    StopListChecker();
    {
        LockHolder holdTable(m.tableLock);
        // Clearing drops only the table's shared pointers; a record still held elsewhere lives
        // until its last holder lets it go.
        m.table.clear();
    }
    LogContextClose(m.logContext);
}

LogContext* ProgramLogContext() {
    return Module().logContext.get();
}

void RemoveList(const ListPtr& list) {
    ListModule& m = Module();
    LogLine(list->identity, AdminText("ListChecker.removing", list->name));
    {
        // The table lock is released at the end of this block, before the digests are forgotten
        // and the list's own lock is taken.
        LockHolder hold(m.tableLock);
        m.table.remove(list);
    }
    ForgetDigests(list);
    LockHolder hold(list->lock);
    // The owner and member sets are replaced with empty ones rather than nulled, so any caller
    // still holding the pointer can call IsOwner or IsListMember, which dereference them, and get
    // false.
    list->owners = std::make_unique<MemberSet>();
    list->members = std::make_unique<MemberSet>();
    // The archive is closed only when archiving was on; the flag is then cleared so the closed
    // archive is not used again.
    if (list->archiving) CloseArchive(list->archive);
    list->archiving = false;
    CloseMailbox(list->mailbox);
    CloseMailbox(list->bounceMailbox);
    CloseLanguage(list->language);
}

// ---- questions about lists ----

ListPtr FindList(std::string_view name) {
    ListModule& m = Module();
    LockHolder hold(m.tableLock);
    for (const ListPtr& list : m.table) {
        // The first match in table order wins, and new lists sit at the front.
        if (SameAddress(list->name, name)) return list;
    }
    return nullptr;
}

std::vector<ListPtr> AllLists() {
    ListModule& m = Module();
    LockHolder hold(m.tableLock);
    // Callers get copies of the shared pointers and walk them without the table lock.
    return std::vector<ListPtr>(m.table.begin(), m.table.end());
}

bool IsOwner(std::string_view address, ListRecord& list) {
    LockHolder hold(list.lock);
    return list.owners->IsMember(address);
}

bool IsListMember(std::string_view address, ListRecord& list) {
    LockHolder hold(list.lock);
    return list.members->IsMember(address);
}

LanguageHandle LanguageOf(ListRecord& list) {
    LockHolder hold(list.lock);
    return list.language;
}

bool RequiresConfirmation(ListRecord& list) {
    LockHolder hold(list.lock);
    return list.requireConfirmation;
}

bool MayListMembers(std::string_view address, ListRecord& list) {
    LockHolder hold(list.lock);
    // With enableWho off, only owners may see the members.
    return list.enableWho || list.owners->IsMember(address);
}

LanguageHandle LanguageForAddress(std::string_view address, bool& found) {
    struct Tally {
        LanguageHandle language;
        int count;
    };
    std::vector<Tally> tally;
    for (const ListPtr& list : AllLists()) {
        LanguageHandle language;
        {
            LockHolder hold(list->lock);
            // The language is read under the list's lock, which is released before the tally is
            // touched.
            if (!list->members->IsMember(address)) continue;
            language = list->language;
        }
        auto it = std::find_if(tally.begin(), tally.end(),
                               [&](const Tally& t) { return t.language == language; });
        // A new language goes to the end with count 1. A bumped entry moves only past strictly
        // smaller counts, so ties keep the first to reach the count. For en, de, de, en: the tally
        // is [en1], then [en1, de1], then [de2, en1], then [de2, en2], and de is returned.
        if (it == tally.end()) {
            tally.push_back({language, 1});
            continue;
        }
        ++it->count;
        // Move ahead of every entry whose count is now strictly smaller.
        while (it != tally.begin() && std::prev(it)->count < it->count) {
            std::iter_swap(it, std::prev(it));
            --it;
        }
    }
    found = !tally.empty();
    return found ? tally.front().language : ListDefaultLanguage();
}

}  // namespace vorna
