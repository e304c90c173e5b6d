// One mailing list in memory: its settings from the store, its member and owner sets,
// its mailbox and its log identity, all under the list's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "intake/mailbox.h"
#include "lists/bounce_records.h"
#include "lists/members.h"
#include "platform/log.h"
#include "platform/tasks.h"
#include "text/language.h"

namespace vorna {

class ArchiveRecord;  // the archives module's record of a list's archive

inline constexpr uint32_t kDefaultListInterval = 180;  // seconds between mailbox checks
inline constexpr uint32_t kDefaultHeldPostDays = 14;   // a held post waits this long
inline constexpr const char* kDefaultCharset = "iso-8859-1";
inline constexpr const char* kDefaultConfReqMessage = "Canned\\en\\SampleConfReqMessage.txt";

// What happens to posts from addresses that may not post.
enum NonMemberPolicy : uint8_t {
    kDropSilently = 0,
    kDropWithNotice = 1,
    kAcceptAnyone = 2,
    kHoldForOwners = 3,  // held until an owner approves, rejects or discards it
};

// When a post's From is replaced by the list's own (the author's DMARC policy would make
// receivers refuse the list's copy otherwise).
enum class FromRewrite : uint8_t {
    kNever = 0,
    kWhenNeeded = 1,  // when the author domain's DMARC policy is quarantine or reject
    kAlways = 2,
};

// Where the Reply-To of a distributed post sends replies.
enum class ReplyToPolicy : uint8_t {
    kList = 0,
    kPoster = 1,    // the poster's own Reply-To stays; without one, replies reach the author
    kExplicit = 2,  // ReplyToAddress
};

struct PendingConfirmation {
    std::string code;
    std::string address;
    std::string language;
    uint32_t expires = 0;
    bool subscribe = true;
    MemberFlags flags = kOrdinaryMember;
    std::string requester;  // who asked; empty in entries kept from before it was recorded
    int64_t made = 0;       // seconds since 1970; 0 in entries from before it was recorded
};

struct ListRecord {
    Lock lock;  // guards every field below

    uint32_t interval = kDefaultListInterval;
    int64_t due = 0;  // seconds of the steady clock (ListClockSeconds)
    std::string rfc2919Id;
    std::string charset = kDefaultCharset;
    std::unique_ptr<Mailbox> mailbox;
    // What comes back to the list's bounce address (LIST-bounces): in local mode its
    // mailbox, in remote mode the POP3 account BounceLoginName when it is set.
    std::unique_ptr<Mailbox> bounceMailbox;
    std::string bounceLoginName;
    std::string bouncePassword;
    bool verpReturnPaths = false;  // LIST-bounces+TOKEN per recipient
    BounceSettings bounceSettings;
    // The bounce records, read at first use and written back when they change.
    std::unique_ptr<BounceBook> bounceBook;
    std::string bounceBookSaved;  // the text last written
    std::string abbreviation;
    std::string languageCode = "en";
    std::string password;
    LanguageHandle language;
    LogIdentity identity;
    std::unique_ptr<MemberSet> owners = std::make_unique<MemberSet>();
    std::unique_ptr<MemberSet> members = std::make_unique<MemberSet>();
    // Non-members whose posts pass without being held ("Accept").
    std::unique_ptr<MemberSet> accepted = std::make_unique<MemberSet>();
    std::string name;
    std::string loginName;
    std::string address;
    std::string leader;
    std::string trailer;
    std::string errorsAddress;  // envelope sender of the list's outgoing mail
    bool add2369Headers = false;
    FromRewrite fromRewrite = FromRewrite::kNever;
    bool authorInCc = false;  // a rewritten post names its author in Cc, not Reply-To
    ReplyToPolicy replyToPolicy = ReplyToPolicy::kList;
    std::string replyToAddress;  // for kExplicit
    bool moderated = false;
    bool suppressFrom = false;
    bool killAttachments = false;
    bool archiving = false;
    ArchiveRecord* archive = nullptr;
    uint32_t archiveInterval = 28;
    uint8_t archiveTimeUnit = 0;
    uint32_t digestMembers = 0;
    uint32_t memberCount = 0;
    uint8_t nonMemberPolicy = kDropSilently;
    uint32_t heldPostDays = kDefaultHeldPostDays;
    // Written by RefreshLists under the table lock, read by the list checker under the
    // list's lock: atomic, as the two locks are never held together.
    std::atomic<bool> seen{false};
    // A digest of the list's stored keys as last loaded or written here: a hand edit
    // that changes them is re-read at the next refresh, "changed" or not.
    uint64_t storedKeys = 0;
    std::atomic<bool> toBeRemoved{false};
    bool saveRejects = false;
    std::string rejectDirectory;
    std::string filterProgram;
    std::string ownerNotice;
    std::string ownerUnsubNotice;
    std::string welcomeMessage;
    std::string departureMessage;
    std::string confirmationRequest = kDefaultConfReqMessage;
    bool enableSubscribe = true;
    bool enableLongSubscribe = true;
    bool enableLongUnsubscribe = true;
    bool enableWho = true;
    bool requireConfirmation = false;
    bool ownersMayConfirmUnsub = false;

    Lock confirmationLock;  // guards the field below and the list's pending file
    uint32_t confirmationHours = 0;
};

}  // namespace vorna
