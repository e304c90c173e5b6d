// Member sets; see members.h.
#include "lists/members.h"

#include <algorithm>

#include "platform/conversions.h"

namespace vorna {

namespace {

std::string CutAddress(std::string_view address) {
    // Longer addresses are cut to kMemberAddressLimit bytes rather than refused, so two addresses
    // that share their first 256 bytes become equal.
    return std::string(address.substr(0, kMemberAddressLimit));
}

// The address field of a stored line, read as stored files have always been read (not as
// mail is): what stands in angle brackets, else the text up to the first blank; a quoted
// name in front is passed over, and one without its closing quote gives no address.
std::string StoredAddress(std::string_view stored, size_t pos) {
    // Spaces and tabs count as blanks here, but the final fallback below ends the address at a
    // space only.
    auto skipBlanks = [stored](size_t at) {
        while (at < stored.size() && (stored[at] == ' ' || stored[at] == '\t')) ++at;
        return at;
    };
    pos = skipBlanks(pos);
    // For "\"Ann B\" <a@x>", the quoted name is passed over and pos moves on to '<'.
    if (pos < stored.size() && stored[pos] == '"') {
        size_t close = stored.find('"', pos + 1);
        if (close == std::string_view::npos) return {};
        pos = skipBlanks(close + 1);
    }
    pos = std::min(pos, stored.size());
    // The search for '<' covers the rest of the field, so "a@x <b@y>" yields "b@y". A '<' with no
    // '>' after it falls through to the first word.
    size_t open = stored.find('<', pos);
    if (open != std::string_view::npos) {
        size_t close = stored.find('>', open + 1);
        if (close != std::string_view::npos)
            return CutAddress(stored.substr(open + 1, close - open - 1));
    }
    std::string_view rest = stored.substr(pos);
    // Without brackets the address ends at the first space: "a@x Ann" gives "a@x", while
    // "a@x\tAnn" keeps the tab and everything after it.
    return CutAddress(rest.substr(0, rest.find(' ')));
}

}  // namespace

bool SameAddress(std::string_view a, std::string_view b) {
    return EqualsNoCase(a, b);
}

namespace {

// The letters of what the member chose (posting, mail, digest).
std::string FlagLettersOfChoice(MemberFlags flags) {
    // Only the three chosen flags select the letters; FlagLetters appends X and P. Flags 5 map to
    // "D" because parsing "D" from the default 3 gives (3|4)&~2 = 5, so the value reads back
    // unchanged.
    flags &= kMayPost | kReceivesMail | kDigest;
    switch (flags) {
        // An ordinary member has no letters, so its stored string carries no parentheses.
        case 3:
            return "";
        case 2:
            return "R";
        case 1:
            return "W";
        case 5:
            return "D";
        case 4:
            return "RD";
        case 0:
            return "-";
        // ReceivesMail together with Digest comes from no operation. "D" clears
        // ReceivesMail, so the letter "M" gives it back and the flags read back unchanged.
        case 6:
            return "RDM";
        case 7:
            return "DM";
    }
    return "";
}

}  // namespace

int CompareAddresses(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Bytes are compared as unsigned char, so bytes above 127 sort after every ASCII letter.
        auto x = static_cast<unsigned char>(UpperAscii(a[i]));
        auto y = static_cast<unsigned char>(UpperAscii(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string FlagLetters(MemberFlags flags) {
    std::string letters = FlagLettersOfChoice(flags);
    // With X and P appended after the chosen letters, flags 3|8 give "X" and flags 0|16 give "-P".
    if (flags & kBounceDisabled) letters += 'X';
    if (flags & kDeliveryPaused) letters += 'P';
    return letters;
}

Member ParseMemberEntry(std::string_view stored) {
    Member member;
    MemberFlags flags = kOrdinaryMember;
    size_t pos = 0;
    // Without a leading '(', the whole string is the address field and the flags stay
    // kOrdinaryMember.
    if (!stored.empty() && stored[0] == '(') {
        pos = 1;
        while (pos < stored.size()) {
            char c = UpperAscii(stored[pos]);
            if (c == ')') {
                ++pos;
                break;
            }
            if (c == '-') {
                // Letters apply left to right to the default 3, so their order matters: "DM" gives
                // 7, but "MD" gives 5.
                flags &= static_cast<MemberFlags>(~(kMayPost | kReceivesMail));
            } else if (c == 'R') {
                flags &= static_cast<MemberFlags>(~kMayPost);
            } else if (c == 'W') {
                flags &= static_cast<MemberFlags>(~kReceivesMail);
            } else if (c == 'D') {
                flags = static_cast<MemberFlags>((flags | kDigest) & ~kReceivesMail);
            } else if (c == 'M') {
                flags |= kReceivesMail;
            } else if (c == 'X') {
                flags |= kBounceDisabled;
            } else if (c == 'P') {
                flags |= kDeliveryPaused;
            } else {
                // The flags need no closing ')': "(Ra@x" reads R (3&~1 = 2), stops at 'a' and
                // takes "a@x" as the address.
                break;  // the rest, from this character on, is the address field
            }
            ++pos;
        }
    }
    while (pos < stored.size() && stored[pos] == ' ') ++pos;
    member.flags = flags;
    member.address = StoredAddress(stored, pos);
    return member;
}

bool MemberSet::IsEmpty() const {
    LockHolder hold(lock_);
    return entries_.empty();
}

size_t MemberSet::Size() const {
    LockHolder hold(lock_);
    return entries_.size();
}

void MemberSet::AddMember(std::string_view address, MemberFlags flags) {
    LockHolder hold(lock_);
    entries_.push_back(Member{CutAddress(address), flags});
}

bool MemberSet::RemoveMember(std::string_view address) {
    LockHolder hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!SameAddress(it->address, address)) continue;
        bool digest = (it->flags & kDigest) != 0;
        entries_.erase(it);
        // The result is false both when no entry matched and when the removed entry had no Digest.
        // Later duplicates of the address stay in the set.
        return digest;
    }
    return false;
}

std::vector<Member> MemberSet::RemoveUnusable(bool (*acceptable)(std::string_view address)) {
    LockHolder hold(lock_);
    std::vector<Member> removed;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (acceptable(it->address)) {
            ++it;
            continue;
        }
        removed.push_back(*it);
        // Erasing from the std::list returns the next element, so the loop continues without
        // skipping an entry.
        it = entries_.erase(it);
    }
    return removed;
}

bool MemberSet::IsMember(std::string_view address) const {
    LockHolder hold(lock_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Member& m) { return SameAddress(m.address, address); });
}

MemberFlags MemberSet::FlagsOf(std::string_view address) const {
    LockHolder hold(lock_);
    for (const Member& m : entries_) {
        if (SameAddress(m.address, address)) return m.flags;
    }
    // A present entry can also have flags 0 (stored as "-"), so only IsMember tells whether the
    // address belongs to the set.
    return 0;
}

std::unique_ptr<MemberSet> MemberSet::DigestSubset() const {
    LockHolder hold(lock_);
    auto subset = std::make_unique<MemberSet>();
    for (const Member& m : entries_) {
        if ((m.flags & kDigest) && !(m.flags & kNoDelivery)) subset->entries_.push_back(m);
    }
    // A set with no deliverable digest member gives a null pointer, not an empty set.
    if (subset->entries_.empty()) return nullptr;
    return subset;
}

std::vector<std::string> MemberSet::Addresses(bool receiversOnly) const {
    LockHolder hold(lock_);
    std::vector<std::string> addresses;
    addresses.reserve(entries_.size());
    for (const Member& m : entries_) {
        // Parsing "D" clears ReceivesMail, so a plain digest member is left out of the receivers,
        // while a "DM" member (flags 7) is included.
        bool receives = (m.flags & kReceivesMail) && !(m.flags & kNoDelivery);
        if (!receiversOnly || receives) addresses.push_back(m.address);
    }
    return addresses;
}

bool MemberSet::ChangeFlags(std::string_view address, MemberFlags set, MemberFlags clear) {
    LockHolder hold(lock_);
    for (Member& m : entries_) {
        if (!SameAddress(m.address, address)) continue;
        // A bit given in both set and clear ends up cleared.
        m.flags = static_cast<MemberFlags>((m.flags | set) & ~clear);
        return true;
    }
    return false;
}

std::string MemberSet::SerialiseMembers() const {
    LockHolder hold(lock_);
    std::string out;
    for (const Member& m : entries_) {
        std::string letters = FlagLetters(m.flags);
        // For flags 5|8 the entry is stored as "(DX)a@x".
        if (!letters.empty()) out += "(" + letters + ")";
        out += m.address;
        out += '\0';
    }
    // The extra NUL forms the empty string that ends the value, so an empty set serialises as a
    // single NUL.
    out += '\0';
    return out;
}

size_t MemberSet::AppendSerialised(std::string_view stored, size_t* digests) {
    size_t count = 0;
    size_t digestCount = 0;
    size_t pos = 0;
    LockHolder hold(lock_);
    while (pos < stored.size()) {
        size_t end = stored.find('\0', pos);
        if (end == std::string_view::npos) end = stored.size();
        // Entries after an early double NUL are never read. An entry that parses to an empty
        // address is still added, because only an empty raw string stops the loop.
        if (end == pos) break;  // an empty string ends the value
        Member m = ParseMemberEntry(stored.substr(pos, end - pos));
        if (m.flags & kDigest) ++digestCount;
        entries_.push_back(std::move(m));
        ++count;
        pos = end + 1;
    }
    if (digests != nullptr) *digests = digestCount;
    return count;
}

std::vector<Member> MemberSet::Entries() const {
    LockHolder hold(lock_);
    return std::vector<Member>(entries_.begin(), entries_.end());
}

void MemberSet::Sort() {
    LockHolder hold(lock_);
    // std::list::sort is stable, so addresses that differ only in case keep their relative order.
    entries_.sort([](const Member& a, const Member& b) {
        return CompareAddresses(a.address, b.address) < 0;
    });
}

void MemberSet::MergeSorted(const MemberSet& other) {
    // Copying the other set first releases its lock before this set's lock is taken, so the two
    // locks are never held at once.
    std::vector<Member> incoming = other.Entries();
    LockHolder hold(lock_);
    auto it = entries_.begin();
    for (const Member& m : incoming) {
        while (it != entries_.end() && CompareAddresses(it->address, m.address) < 0) ++it;
        if (it != entries_.end() && CompareAddresses(it->address, m.address) == 0) {
            // For example, entry flags 3 ANDed with incoming flags 5 leave 1, so the member may
            // post only.
            it->flags &= m.flags;
        } else {
            // The insert goes in front of the larger entry and the iterator stays on that entry.
            // An address that appears twice in the other set is therefore inserted twice.
            entries_.insert(it, m);
        }
    }
}

}  // namespace vorna
