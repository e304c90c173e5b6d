// Subscription changes and confirmations: adding and removing members on request (the
// change is made at once in the member set as the store holds it, so a change saved by
// another program since the list was read is kept; a change that cannot be saved is not
// made), the welcome, departure and owner notices, and confirmation requests whose
// pending entries are kept in a file per list, so they survive a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lists/list_record.h"
#include "lists/members.h"
#include "text/language.h"

namespace vorna {

inline constexpr size_t kConfirmationCodeLength = 32;
// Pending requests kept per list. A full list refuses new requests; nothing pending is
// ever dropped before it expires, so a flood cannot push out a real request.
inline constexpr size_t kPendingConfirmationLimit = 10000;
// Pending requests one requester (the sender of the command mail) may have on a list.
inline constexpr size_t kPendingPerRequester = 10;
// One confirmation request per address and list in this many seconds: a flood of requests
// reaches the address at most once an hour, while someone whose request went astray can
// ask again well before ConfTime (24 hours by default) has passed.
inline constexpr int64_t kConfirmationRequestSpacing = 3600;
// A pending file is read up to this size.
inline constexpr size_t kPendingFileByteLimit = 4 * 1024 * 1024;

// The confirmation code of a request made at the time stamp (log form) for the address on
// the list: 32 lower-case hex digits, or empty when no code can be made.
using ConfirmationCodeFunction = std::function<std::string(
    std::string_view timestamp, std::string_view listName, std::string_view address)>;
// Seconds since 1970.
using EpochClock = std::function<int64_t()>;

struct SubscriptionSettings {
    std::string dataDirectory;  // where the pending files are kept; empty: the current one
    ConfirmationCodeFunction code;
    EpochClock clock;  // empty: the system clock
};

enum class ChangeOutcome : uint8_t {
    kChanged,      // done and saved
    kRefused,      // the list's settings do not allow it
    kStoreFailed,  // could not be saved; nothing changed
};

// What became of a confirmation request. Only kTaken mails anything.
enum class PendingOutcome : uint8_t {
    kTaken,           // kept pending (and mailed, by RequestConfirmation)
    kNotSetUp,        // the list has no request file, or no code can be made
    kAlreadyPending,  // a request for the address was made less than an hour ago
    kRequesterLimit,  // the requester has kPendingPerRequester requests pending on the list
    kListFull,        // the list holds kPendingConfirmationLimit pending requests
    kStoreFailed,     // could not be saved
};

enum class ConfirmOutcome : uint8_t {
    kChanged,
    kNoRequest,    // no pending request of that kind with that code (wrong, used or expired)
    kRefused,      // the request was found but the change is not allowed (or already made)
    kStoreFailed,  // could not be saved; the request stays pending
};

// The kind of a member as the log and replies name it: "" for an ordinary member, else a
// blank and the words in brackets, " (digest, readonly)".
std::string AttributeText(MemberFlags flags);

// Sets and clears flags of a member (or removes it) in the member set as the store holds
// it now, and the list takes the saved set; the list's lock is taken. False with the
// reason when it could not be saved; nothing changed then.
bool ChangeStoredMember(ListRecord& list, std::string_view address, MemberFlags set,
                        MemberFlags clear, bool remove, std::string& reason);

class Subscriptions {
  public:
    explicit Subscriptions(SubscriptionSettings settings);

    // The requester adds the address (long subscribe, self subscribe, or an owner).
    ChangeOutcome AddSubscriber(const LanguageHandle& language, std::string_view requester,
                                ListRecord& list, std::string_view address, MemberFlags flags);
    // The requester removes the address (long unsubscribe, the address itself, or an owner).
    ChangeOutcome RemoveSubscriber(const LanguageHandle& language, std::string_view requester,
                                   ListRecord& list, std::string_view address);
    // Keeps the request pending, then mails it to the address concerned (and for an
    // unsubscription to the owners when they may confirm it and the requester is none of
    // them). Nothing is mailed unless the outcome is kTaken.
    PendingOutcome RequestConfirmation(ListRecord& list, std::string_view requester,
                                       std::string_view address, const LanguageHandle& language,
                                       bool subscribe, MemberFlags flags);
    // Keeps the request until ConfTime hours have passed, unless one for the address was
    // made within kConfirmationRequestSpacing, the requester has kPendingPerRequester
    // pending, or the list is full: then it is refused and nothing pending is touched.
    [[nodiscard]] PendingOutcome AddPendingConfirmation(ListRecord& list,
                                                        std::string_view requester,
                                                        std::string_view code, bool subscribe,
                                                        MemberFlags flags, std::string_view address,
                                                        const LanguageHandle& language);
    // Carries out the pending request of that kind with that code (compared exactly);
    // languageCode receives the request's language code on success.
    ConfirmOutcome Confirm(ListRecord& list, bool subscribe, std::string_view code,
                           std::string& languageCode);

    // The time in whole hours, rounded to the nearest.
    uint32_t HourCount() const;
    // The designed input of a code made now: the local time in the log form.
    std::string TimestampNow() const;
    // The file that keeps the list's pending requests.
    std::string PendingFileName(std::string_view listName) const;

  private:
    std::vector<PendingConfirmation> LoadPending(ListRecord& list);
    bool SavePending(ListRecord& list, const std::vector<PendingConfirmation>& pending);
    void DropExpired(std::vector<PendingConfirmation>& pending, bool& changed) const;
    int64_t Now() const;

    SubscriptionSettings settings_;
};

}  // namespace vorna
