// Member list and list directory; see reply_writers.h. Output failures stick in the
// MessageOutput, so the reply as a whole is known to be short.
#include "commands/reply_writers.h"

#include "lists/list_table.h"
#include "lists/members.h"

namespace vorna {

// The members and the name are copied while the list lock is held, and the lock is released before
// anything is written, so the reply's output never runs under the list's lock.
void WriteMemberList(const LanguageHandle& language, MessageOutput& out, ListRecord& list) {
    std::vector<Member> members;
    std::string name;
    {
        LockHolder hold(list.lock);
        members = list.members->Entries();
        name = list.name;
    }
    out.Write(TextToString(language, "ListChecker.who.begin", name));
    out.Eol();
    out.Eol();
    // The count is of the lines written from the copy, so it matches the reply even if the list
    // changes meanwhile.
    uint32_t written = 0;
    for (const Member& member : members) {
        out.Line(member.address);
        ++written;
    }
    out.Eol();
    out.Write(TextToString(language, "ListChecker.who.count", {}, {}, written));
    out.Eol();
}

void WriteListDirectory(MessageOutput& out, const LanguageHandle& language,
                        std::string_view address) {
    bool everyone = address.empty();
    out.Eol();
    out.Write(TextToString(language, everyone ? "ListChecker.list.all" : "ListChecker.list.subs"));
    out.Eol();
    out.Eol();
    uint32_t written = 0;
    for (const ListPtr& list : AllLists()) {
        // Each list's lock is held for the whole of its line, so its flags and attributes come
        // from one state of the list.
        LockHolder hold(list->lock);
        // For the full directory the flags stay 0, so no membership kind is printed; for one
        // address, lists where it has no flags are left out.
        MemberFlags flags = everyone ? 0 : list->members->FlagsOf(address);
        if (!everyone && flags == 0) continue;
        out.Write("    " + list->name);
        if (!list->enableSubscribe)
            out.Write(TextToString(language, "ListChecker.listattr.restricted"));
        if (list->moderated) out.Write(TextToString(language, "ListChecker.listattr.moderated"));
        // An ordinary member gets no kind. Digest without the right to post gives "digest
        // readonly", receiving mail without posting gives "readonly", and every other mix is
        // written as "writeonly".
        if (flags != 0 && flags != kOrdinaryMember) {
            std::string kind;
            if (flags & kDigest) {
                kind = (flags & kMayPost) ? "digest" : "digest readonly";
            } else if ((flags & kReceivesMail) && !(flags & kMayPost)) {
                kind = "readonly";
            } else {
                kind = "writeonly";
            }
            out.Write(" (" + kind + ")");
        }
        out.Eol();
        ++written;
    }
    out.Eol();
    out.Write(TextToString(language, "ListChecker.list.count", {}, {}, written));
    out.Eol();
    out.Eol();
}

}  // namespace vorna
