// Member sets: addresses with their flags (may post, receives mail, digest), the stored
// form in the configuration store, and the cutting of a set into delivery batches.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tasks.h"

namespace vorna {

using MemberFlags = uint8_t;
inline constexpr MemberFlags kMayPost = 1;       // W
inline constexpr MemberFlags kReceivesMail = 2;  // R
inline constexpr MemberFlags kDigest = 4;        // D
// Delivery stopped because the member's address failed (bounces, a complaint); the entry
// and its other flags stay, so that enabling it again restores what the member chose.
inline constexpr MemberFlags kBounceDisabled = 8;  // X
// Delivery paused by choice ("no mail"): a member still, who may post, gets nothing until
// it is taken up again; the other flags keep what the member chose.
inline constexpr MemberFlags kDeliveryPaused = 16;  // P
// Flags that stop every delivery to the member, posts and digests alike.
inline constexpr MemberFlags kNoDelivery = kBounceDisabled | kDeliveryPaused;
inline constexpr MemberFlags kOrdinaryMember = kMayPost | kReceivesMail;
inline constexpr size_t kMemberAddressLimit = 256;

struct Member {
    std::string address;
    MemberFlags flags = kOrdinaryMember;
};

// Addresses compare equal ignoring the case of a-z only.
bool SameAddress(std::string_view a, std::string_view b);
// Ordering in that folded form, byte by byte; a string that ends first is smaller.
int CompareAddresses(std::string_view a, std::string_view b);

// The letters that stand for the flags ("" for an ordinary member).
std::string FlagLetters(MemberFlags flags);
// One stored string: optional "(letters)", blanks, then an address field.
Member ParseMemberEntry(std::string_view stored);

// An insertion-ordered set; every operation holds the set's lock. Readers take copies
// (Addresses, Entries), so several threads may read one set at once.
class MemberSet {
  public:
    MemberSet() = default;
    MemberSet(const MemberSet&) = delete;
    MemberSet& operator=(const MemberSet&) = delete;

    bool IsEmpty() const;
    size_t Size() const;
    // Appends at the end; no duplicate check (callers ask IsMember first).
    void AddMember(std::string_view address, MemberFlags flags);
    // Removes the first equal entry; true when it had Digest.
    bool RemoveMember(std::string_view address);
    bool IsMember(std::string_view address) const;
    // The flags of the first equal entry, 0 when none.
    MemberFlags FlagsOf(std::string_view address) const;
    // A copy of every Digest entry that is not disabled, or nothing when there is none.
    std::unique_ptr<MemberSet> DigestSubset() const;

    // Sets or clears flags of the first equal entry; false when there is none.
    bool ChangeFlags(std::string_view address, MemberFlags set, MemberFlags clear);
    // Takes out every entry whose address the check refuses and gives them back.
    std::vector<Member> RemoveUnusable(bool (*acceptable)(std::string_view address));
    // Every address in order (when asked, only those that receive mail: ReceivesMail and
    // not disabled), as a value.
    std::vector<std::string> Addresses(bool receiversOnly) const;

    // The stored form: each entry's string and a NUL, then one more NUL.
    std::string SerialiseMembers() const;
    // Appends the entries of a stored value, up to its first empty string. Returns the
    // number read; digests counts those with Digest.
    size_t AppendSerialised(std::string_view stored, size_t* digests = nullptr);

    std::vector<Member> Entries() const;
    // Sorts by the case rule, stably.
    void Sort();
    // Merges a sorted set into this sorted one: equal addresses keep this set's entry with
    // the AND of both flags.
    void MergeSorted(const MemberSet& other);

  private:
    mutable Lock lock_;
    std::list<Member> entries_;
};

}  // namespace vorna
