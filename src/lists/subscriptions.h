// Subscription changes and confirmations: adding and removing members on request (the
// change is made at once in the member set as the store holds it, so a change saved by
// another program since the list was read is kept; a change that cannot be saved is not
// made), the welcome, departure and owner notices, and confirmation requests whose
// pending entries are kept in a file per list, so they survive a restart. One request
// waits per list and address, and an address is mailed a few requests a day at most
// over all lists (ConfirmationBudget).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lists/confirmation_budget.h"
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
    // Confirmation requests one address may be mailed a day, over all lists; 0: the
    // global setting ConfirmationMailsPerDay.
    uint32_t mailsPerDay = 0;
};

enum class ChangeOutcome : uint8_t {
    kChanged,      // done and saved
    kRefused,      // the list's settings do not allow it
    kStoreFailed,  // could not be saved; nothing changed
};

// What became of a confirmation request. Only kTaken mails anything.
enum class PendingOutcome : uint8_t {
    kTaken,           // kept pending (and mailed, by RequestConfirmation)
    kNotSetUp,        // the list's request file is not set or not found, or no code can be made
    kAlreadyPending,  // a request for the address is pending on the list already
    kDailyLimit,      // the address was mailed its day's allowance of requests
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

// Whether the requester may add (subscribe) or remove the address on the list by its
// settings: long subscribe or unsubscribe enabled, the address itself (when it may
// subscribe itself), or an owner. Takes the list's lock.
bool MayChangeMember(ListRecord& list, std::string_view requester, std::string_view address,
                     bool subscribe);

// Sets and clears flags of a member (or removes it) in the member set as the store holds
// it now, and the list takes the saved set; the list's lock is taken. False with the
// reason when it could not be saved; nothing changed then.
bool ChangeStoredMember(ListRecord& list, std::string_view address, MemberFlags set,
                        MemberFlags clear, bool remove, std::string& reason);

// The pending file of a list ("Pending.<list file stem>.txt") in the data directory (empty:
// the current one, else ending in "/").
std::string PendingFilePath(std::string_view dataDirectory, std::string_view listName);
// Reads the list's pending request with this code, of either kind, that has not expired
// by now (seconds since 1970); changes nothing. The code is compared exactly.
std::optional<PendingConfirmation> FindPendingConfirmation(std::string_view dataDirectory,
                                                           std::string_view listName,
                                                           std::string_view code, int64_t now);

// Confirmations given on the web: vorna-web writes one request file per code into the
// list's folder "WebConfirm.<list file stem>" of the data directory; the daemon carries
// each out at the list's next check exactly as a CONFIRM by mail (welcome, departure and
// owner notices), then deletes it. The folder's path ends in "/".
std::string WebConfirmDirectory(std::string_view dataDirectory, std::string_view listName);
// Written crash-safely; false when it could not be. *already: one waits for the code.
[[nodiscard]] bool WriteWebConfirmation(std::string_view dataDirectory, std::string_view listName,
                                        bool subscribe, std::string_view code, bool* already);
// A member who left by the web's one-click link (removed from the store as vornactl
// removes one): noted in the same folder ("<random>.left"), so that the daemon logs the
// departure and sends the departure and owner notices an UNSUBSCRIBE sends.
[[nodiscard]] bool NoteWebDeparture(std::string_view dataDirectory, std::string_view listName,
                                    std::string_view address);
// Carries out the list's waiting web confirmations and departures; a confirmation that
// could not be saved waits for the next check. Called with the list's lock held.
void CarryOutWebConfirmations(ListRecord& list);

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
    // Keeps the request until ConfTime hours have passed, unless one for the address is
    // pending on the list, the requester has kPendingPerRequester pending, the list is
    // full, or the address had its day's allowance of requests (the refusal is logged once
    // a day): then it is refused and nothing pending is touched. A request kept takes one
    // of the address's requests of the day.
    [[nodiscard]] PendingOutcome AddPendingConfirmation(ListRecord& list,
                                                        std::string_view requester,
                                                        std::string_view code, bool subscribe,
                                                        MemberFlags flags, std::string_view address,
                                                        const LanguageHandle& language);
    // Carries out the pending request of that kind with that code (compared exactly) on
    // behalf of the address, or of the owner who asked for a subscription; languageCode
    // receives the request's language code on success.
    ConfirmOutcome Confirm(ListRecord& list, bool subscribe, std::string_view code,
                           std::string& languageCode);

    // Confirmation requests one address may be mailed a day.
    uint32_t MailsPerDay() const;
    // The time in whole hours, rounded to the nearest.
    uint32_t HourCount() const;
    // The designed input of a code made now: the local time in the log form.
    std::string TimestampNow() const;
    // The file that keeps the list's pending requests.
    std::string PendingFileName(std::string_view listName) const;
    // The file that counts the requests mailed to each address.
    std::string BudgetFileName() const;

  private:
    std::vector<PendingConfirmation> LoadPending(ListRecord& list);
    bool SavePending(ListRecord& list, const std::vector<PendingConfirmation>& pending);
    void DropExpired(std::vector<PendingConfirmation>& pending, bool& changed) const;
    int64_t Now() const;

    // One of the address's requests of the day, or why there is none (logged).
    PendingOutcome TakeFromBudget(ListRecord& list, std::string_view address, int64_t now);

    SubscriptionSettings settings_;
    std::shared_ptr<ConfirmationBudget> budget_;  // shared by copies: one file, one lock
};

}  // namespace vorna
