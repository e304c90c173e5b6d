// Subscriptions and confirmations; see subscriptions.h. Lock order: a list's lock before
// its confirmation lock; neither is held while a notice is sent. The pending file is the
// one record of a list's outstanding requests: every change rewrites it crash-safely
// (temporary file, flushed to disk, renamed over the old one) under the confirmation lock.
#include "lists/subscriptions.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>

#include "config/config_store.h"
#include "crypto/random_text.h"
#include "lists/canned.h"
#include "lists/list_files.h"
#include "lists/list_table.h"
#include "lists/member_store.h"
#include "lists/web_links.h"
#include "platform/clock.h"
#include "platform/conversions.h"
#include "platform/dates.h"
#include "platform/files.h"
#include "platform/log.h"
#include "settings/global_settings.h"
#include "text/address_check.h"

namespace vorna {

namespace {

// Hour counts round seconds to the nearest hour by (now + kHalfHour) / kHour, so 5399 gives 1 and
// 5400 gives 2.
constexpr int64_t kHalfHour = 1800;
constexpr int64_t kHour = 3600;
// This is the longest pending-file line read. The same bound also caps the size of a web
// confirmation or departure file.
constexpr size_t kPendingLineLimit = 1024;

// This is true for empty text; every caller also checks the length.
bool IsLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// At most ten digits are allowed, so DecimalValue of an accepted field stays below 10^10 and
// cannot overflow uint64_t. ParsePendingLine then rejects expiries above UINT32_MAX.
bool IsDecimal(std::string_view text) {
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits a line at single blanks.
std::vector<std::string_view> Fields(std::string_view line) {
    // Every single blank ends a field. Two blanks in a row give an empty field, a trailing blank
    // gives an empty last field, and an empty line gives one empty field; "a  b" gives "a", "" and
    // "b". Looping while start <= size keeps the last field.
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start <= line.size()) {
        size_t blank = line.find(' ', start);
        if (blank == std::string_view::npos) blank = line.size();
        fields.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    return fields;
}

// This assumes digits only; callers pass text that IsDecimal accepted.
uint64_t DecimalValue(std::string_view text) {
    uint64_t value = 0;
    for (char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
}

// "expires S|U flags code language address", then, since requests record who asked and
// when, "requester made" ("-" for no requester). Lines of either form are read.
bool ParsePendingLine(std::string_view line, PendingConfirmation& p) {
    std::vector<std::string_view> f = Fields(line);
    // Every field is checked before any is stored, so p changes only for an accepted line. The
    // flag digit must be 0 to 7, giving three flag bits.
    if ((f.size() != 6 && f.size() != 8) || !IsDecimal(f[0]) || (f[1] != "S" && f[1] != "U") ||
        f[2].size() != 1 || f[2][0] < '0' || f[2][0] > '7' ||
        f[3].size() != kConfirmationCodeLength || !IsLowerHex(f[3]) || !IsSafeLanguageCode(f[4]) ||
        !IsAcceptableAddress(f[5]))
        return false;
    // The eight-field form adds the requester, as "-" or a plain address, and the decimal time the
    // request was made.
    if (f.size() == 8 && ((f[6] != "-" && !IsAcceptableAddress(f[6])) || !IsDecimal(f[7])))
        return false;
    uint64_t expires = DecimalValue(f[0]);
    // Expiry hour counts are kept in 32 bits, so larger values reject the line.
    if (expires > UINT32_MAX) return false;
    p.expires = static_cast<uint32_t>(expires);
    p.subscribe = f[1] == "S";
    p.flags = static_cast<MemberFlags>(f[2][0] - '0');
    p.code = std::string(f[3]);
    p.language = std::string(f[4]);
    p.address = std::string(f[5]);
    if (f.size() == 8) {
        // A "-" requester leaves requester untouched. A six-field line leaves both requester and
        // made as p had them.
        if (f[6] != "-") p.requester = std::string(f[6]);
        p.made = static_cast<int64_t>(DecimalValue(f[7]));
    }
    return true;
}

// This always writes the eight-field form. Flags masked to three bits give one digit from 0 to 7,
// an empty requester becomes "-", and a made time of zero or less becomes 0. For example, expires
// 480123 for a subscription with flags 3, no requester and made 0 gives "480123 S 3 <code>
// <language> <address> - 0".
std::string PendingLine(const PendingConfirmation& p) {
    std::string line;
    AppendDecimal(p.expires, line);
    line += p.subscribe ? " S " : " U ";
    line.push_back(static_cast<char>('0' + (p.flags & 7)));
    line += " " + p.code + " " + p.language + " " + p.address + " ";
    line += p.requester.empty() ? "-" : p.requester;
    line += " " + std::to_string(p.made > 0 ? p.made : 0) + "\n";
    return line;
}

// Whether a new request may join the pending ones. One request per address and list at
// a time, whoever asks and for either change: that is what keeps a flood off the address.
// Nothing pending is ever given up for a newcomer.
PendingOutcome Admit(const std::vector<PendingConfirmation>& pending, std::string_view requester,
                     std::string_view address) {
    // The checks run in order. An address already pending, of either kind and by any requester,
    // beats every count. Next comes the requester's own count, which never counts an empty
    // requester, and then the list's total.
    size_t byRequester = 0;
    for (const PendingConfirmation& p : pending) {
        if (SameAddress(p.address, address)) return PendingOutcome::kAlreadyPending;
        if (!requester.empty() && SameAddress(p.requester, requester)) ++byRequester;
    }
    if (byRequester >= kPendingPerRequester) return PendingOutcome::kRequesterLimit;
    if (pending.size() >= kPendingConfirmationLimit) return PendingOutcome::kListFull;
    return PendingOutcome::kTaken;
}

// The rule of MayChangeMember, with the list's lock held.
bool AllowedLocked(const ListRecord& list, std::string_view requester, std::string_view address,
                   bool subscribe) {
    // Owners may make any change. A subscription needs enableLongSubscribe, or the address's own
    // request on a list with enableSubscribe. An unsubscription needs enableLongUnsubscribe or the
    // address's own request, and the latter is never refused.
    bool self = SameAddress(requester, address);
    if (list.owners->IsMember(requester)) return true;
    if (subscribe) return list.enableLongSubscribe || (self && list.enableSubscribe);
    return list.enableLongUnsubscribe || self;
}

// A copy of the list's member set (the owners, for the notices sent after the lock).
std::unique_ptr<MemberSet> CopyMembers(const MemberSet& from) {
    // Each entry's address and flags are copied, so the notices can use the owners after the
    // list's lock is released.
    auto copy = std::make_unique<MemberSet>();
    for (const Member& m : from.Entries()) copy->AddMember(m.address, m.flags);
    return copy;
}

// One member change in the set as the store holds it now (member_store.h).
bool SaveStoredMembers(const ListRecord& list, const std::function<void(MemberSet&)>& change,
                       MemberSet& stored, std::string& reason) {
    // The change runs on the set as the store holds it now, and stored receives the saved result.
    return ChangeStoredSet(list.name, "Members", change, stored, reason);
}

bool SaveMemberChange(const ListRecord& list, std::string_view address, MemberFlags flags, bool add,
                      MemberSet& stored, std::string& reason) {
    return SaveStoredMembers(
        list,
        [&](MemberSet& set) {
            // A removal ignores whether the address was there; an addition leaves an existing
            // member's flags unchanged.
            if (!add) {
                (void)set.RemoveMember(address);
            } else if (!set.IsMember(address)) {  // another writer may have added it already
                set.AddMember(address, flags);
            }
        },
        stored, reason);
}

// The list takes the saved member set (with the list's lock held), counted as a load
// counts it; an entry that is no plain address stays in the store but gets no mail.
void AdoptMembers(ListRecord& list, std::unique_ptr<MemberSet> members) {
    (void)members->RemoveUnusable(IsAcceptableAddress);
    // Counts are rebuilt from the entries left after the unusable ones go. Entries a (digest), b
    // and an unusable c give memberCount 2 and digestMembers 1.
    list.memberCount = 0;
    list.digestMembers = 0;
    for (const Member& m : members->Entries()) {
        ++list.memberCount;
        if (m.flags & kDigest) ++list.digestMembers;
    }
    list.members = std::move(members);
}

// The notice to the address and the one to the owners (when their files are set), sent
// after the list's lock is released.
void SendChangeNotices(ListRecord& list, const LanguageHandle& language, std::string_view address,
                       std::string ListRecord::*notice, std::string ListRecord::*ownerNotice) {
    // The member pointers pick the pair of notice files: welcome or departure, each with its owner
    // notice. File names and owners are copied under the lock, and the mail is sent after it is
    // released.
    std::string noticeFile, ownerFile;
    std::unique_ptr<MemberSet> owners;
    {
        LockHolder hold(list.lock);
        noticeFile = list.*notice;
        ownerFile = list.*ownerNotice;
        // Owners are copied only when an owner notice is set and someone is there to receive it.
        if (!ownerFile.empty() && !list.owners->IsEmpty()) owners = CopyMembers(*list.owners);
    }
    // An empty notice file means no notice goes to the address.
    if (!noticeFile.empty()) SendListNotice(address, list, noticeFile, language, address);
    if (owners) NotifyOwners(*owners, list, ownerFile, address);
}

void LogStoreFailure(ListRecord& list, std::string_view address, const std::string& reason) {
    LogLine(list.identity,
            TextToBufferAB(ListAdminLanguage(), "ListChecker.log.storefailed", address, reason));
}

}  // namespace

// Digest members are "digest", with "readonly" added when they may not post. Others are "readonly"
// when they receive but may not post, and "writeonly" when they do not receive. A receiving,
// posting non-digest member gives ""; otherwise the result looks like " (digest, readonly)".
std::string AttributeText(MemberFlags flags) {
    std::vector<std::string> words;
    if (flags & kDigest) {
        words.push_back("digest");
        if (!(flags & kMayPost)) words.push_back("readonly");
    } else if ((flags & kReceivesMail) && !(flags & kMayPost)) {
        words.push_back("readonly");
    } else if (!(flags & kReceivesMail)) {
        words.push_back("writeonly");
    }
    if (words.empty()) return std::string();
    std::string text = " (";
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ", ";
        text += words[i];
    }
    return text + ")";
}

bool MayChangeMember(ListRecord& list, std::string_view requester, std::string_view address,
                     bool subscribe) {
    // The lock covers both the owner lookup and the list settings the rule reads.
    LockHolder hold(list.lock);
    return AllowedLocked(list, requester, address, subscribe);
}

Subscriptions::Subscriptions(SubscriptionSettings settings) : settings_(std::move(settings)) {
    // A '/' is appended unless the directory is empty or already ends with a separator. An empty
    // directory keeps every file name relative to the current directory.
    if (!settings_.dataDirectory.empty() && settings_.dataDirectory.back() != '/' &&
        settings_.dataDirectory.back() != '\\')
        settings_.dataDirectory += '/';
    // The budget file name comes from the completed directory, so this line must follow the
    // separator fix.
    budget_ = std::make_shared<ConfirmationBudget>(BudgetFileName());
}

uint32_t Subscriptions::MailsPerDay() const {
    // A mailsPerDay of 0 takes the global setting in force at each call.
    return settings_.mailsPerDay != 0 ? settings_.mailsPerDay
                                      : CurrentSettings()->confirmationMailsPerDay;
}

std::string Subscriptions::BudgetFileName() const {
    return settings_.dataDirectory + "ConfirmationMails.txt";
}

int64_t Subscriptions::Now() const {
    // A clock given in the settings replaces the system time for expiries and hour counts.
    return settings_.clock ? settings_.clock() : static_cast<int64_t>(std::time(nullptr));
}

uint32_t Subscriptions::HourCount() const {
    return static_cast<uint32_t>((Now() + kHalfHour) / kHour);
}

std::string Subscriptions::TimestampNow() const {
    return FormatLogTimestamp(LocalDateTime(Now()));
}

std::string Subscriptions::PendingFileName(std::string_view listName) const {
    return PendingFilePath(settings_.dataDirectory, listName);
}

// Permission, store write and adoption happen under one hold of the list's lock, so the check and
// the change see the same list. Logging and notices come after the lock is released.
ChangeOutcome Subscriptions::AddSubscriber(const LanguageHandle& language,
                                           std::string_view requester, ListRecord& list,
                                           std::string_view address, MemberFlags flags) {
    bool allowed = false;
    std::string reason;
    bool saved = true;
    {
        LockHolder hold(list.lock);
        allowed = AllowedLocked(list, requester, address, true);
        if (allowed) {
            auto stored = std::make_unique<MemberSet>();
            saved = SaveMemberChange(list, address, flags, true, *stored, reason);
            // The list adopts the set as the store saved it after the change, so changes other
            // writers made to the store come along.
            if (saved) AdoptMembers(list, std::move(stored));
        }
    }
    LanguageHandle admin = ListAdminLanguage();
    if (!allowed) {
        LogLine(list.identity, TextToBufferA(admin, "ListChecker.log.rejected", address));
        return ChangeOutcome::kRefused;
    }
    // A failed save leaves the list's members as they were.
    if (!saved) {
        LogStoreFailure(list, address, reason);
        return ChangeOutcome::kStoreFailed;
    }
    LogLine(list.identity,
            TextToBufferAB(admin, "ListChecker.log.subscribed", address, AttributeText(flags)));
    SendChangeNotices(list, language, address, &ListRecord::welcomeMessage,
                      &ListRecord::ownerNotice);
    return ChangeOutcome::kChanged;
}

ChangeOutcome Subscriptions::RemoveSubscriber(const LanguageHandle& language,
                                              std::string_view requester, ListRecord& list,
                                              std::string_view address) {
    bool allowed = false;
    std::string reason;
    bool saved = true;
    {
        LockHolder hold(list.lock);
        allowed = AllowedLocked(list, requester, address, false);
        if (allowed) {
            auto stored = std::make_unique<MemberSet>();
            saved = SaveMemberChange(list, address, kOrdinaryMember, false, *stored, reason);
            if (saved) AdoptMembers(list, std::move(stored));  // counts follow what is left
        }
    }
    // A refused removal returns without a log line, unlike a refused subscription.
    if (!allowed) return ChangeOutcome::kRefused;
    if (!saved) {
        LogStoreFailure(list, address, reason);
        return ChangeOutcome::kStoreFailed;
    }
    LogLine(list.identity,
            TextToBufferA(ListAdminLanguage(), "ListChecker.log.unsubscribed", address));
    SendChangeNotices(list, language, address, &ListRecord::departureMessage,
                      &ListRecord::ownerUnsubNotice);
    return ChangeOutcome::kChanged;
}

PendingOutcome Subscriptions::RequestConfirmation(ListRecord& list, std::string_view requester,
                                                  std::string_view address,
                                                  const LanguageHandle& language, bool subscribe,
                                                  MemberFlags flags) {
    std::string requestFile, name;
    std::vector<std::string> owners;
    {
        LockHolder hold(list.lock);
        requestFile = list.confirmationRequest;
        name = list.name;
        // Owners get a copy only of an unsubscription asked by a non-owner, on a list where owners
        // may confirm it.
        if (!subscribe && list.ownersMayConfirmUnsub && !list.owners->IsMember(requester)) {
            for (const Member& owner : list.owners->Entries()) owners.push_back(owner.address);
        }
    }
    if (requestFile.empty()) return PendingOutcome::kNotSetUp;
    // Without its file the request would go out without the line that confirms it.
    if (FindCannedFile(requestFile, language).empty()) {
        LogLine(list.identity, "Missing message file " + requestFile + ": the request for " +
                                   std::string(address) + " is refused");
        return PendingOutcome::kNotSetUp;
    }
    // Without a code function the code is empty and fails the length check.
    std::string code = settings_.code ? settings_.code(TimestampNow(), name, address) : "";
    if (code.size() != kConfirmationCodeLength) {
        LogLine(list.identity, "No confirmation code can be made; the request for " +
                                   std::string(address) + " is refused");
        return PendingOutcome::kNotSetUp;
    }
    // Kept before it is mailed: a request that goes out can always be confirmed.
    PendingOutcome outcome =
        AddPendingConfirmation(list, requester, code, subscribe, flags, address, language);
    // Every refusal returns before any mail, so no request goes out without its record.
    if (outcome != PendingOutcome::kTaken) return outcome;
    // For example, unsubscribing from a list named L gives "confirm unsubscribe L " followed by
    // the code.
    std::string line =
        std::string("confirm ") + (subscribe ? "" : "un") + "subscribe " + name + " " + code;
    // The request goes to the address whose membership changes: only its owner can confirm
    // it, so nobody subscribes a stranger by confirming in the stranger's name.
    // It says who asked, so somebody who did not can tell and ignore it.
    std::string admin = AdminAddress();
    std::string origin = TextToString(language, "ListChecker.confirm.origin", requester, name);
    // The link confirms as the line does; the mail reply stays.
    std::string web;
    if (std::string link = ConfirmationLink(name, code); !link.empty())
        web = TextToString(language, "ListChecker.confirm.web") + "\r\n" + link;
    (void)SendCannedMessage(admin, {std::string(address)}, list, language, requestFile, address,
                            line, web.empty() ? origin : origin + "\r\n\r\n" + web);
    // The owners' copy has the same line and the web link but not the origin text. Its result,
    // like that of the address's mail, is ignored.
    if (!owners.empty())
        (void)SendCannedMessage(admin, owners, list, language, requestFile, address, line, web);
    return PendingOutcome::kTaken;
}

std::vector<PendingConfirmation> Subscriptions::LoadPending(ListRecord& list) {
    std::vector<PendingConfirmation> pending;
    std::string name = PendingFileName(list.name);
    // No file means nothing is pending; an unreadable file is logged and treated as empty.
    if (!FileExists(name)) return pending;
    FileHandle file = FileOpenExisting(name, false);
    if (!file) {
        LogLine(list.identity, "The pending confirmations in " + name + " cannot be read");
        return pending;
    }
    std::string line;
    size_t bytes = 0;
    size_t refused = 0;
    // Reading stops once the counted bytes reach kPendingFileByteLimit, with each line counting
    // its kept length plus one.
    while (bytes < kPendingFileByteLimit && file.ReadLine(line, kPendingLineLimit)) {
        bytes += line.size() + 1;
        if (line.empty() || line[0] == '#') continue;
        PendingConfirmation p;
        // Lines that fail to parse, and parsed lines beyond kPendingConfirmationLimit, are counted
        // as skipped. Blank and '#' lines are not counted.
        if (ParsePendingLine(line, p) && pending.size() < kPendingConfirmationLimit) {
            pending.push_back(std::move(p));
        } else {
            ++refused;
        }
    }
    if (refused > 0)
        LogLine(list.identity, "Skipped " + std::to_string(refused) +
                                   " unreadable line(s) of the pending confirmations in " + name);
    // Entries are sorted by expiry, with equal expiries kept in file order. DropExpired and both
    // inserts rely on this order.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingConfirmation& a, const PendingConfirmation& b) {
                         return a.expires < b.expires;
                     });
    return pending;
}

bool Subscriptions::SavePending(ListRecord& list, const std::vector<PendingConfirmation>& pending) {
    std::string name = PendingFileName(list.name);
    // An empty list deletes the file, and success means the file is gone afterwards.
    if (pending.empty()) {
        FileDelete(name);
        if (!FileExists(name)) return true;
        LogLine(list.identity, "The pending confirmations in " + name + " cannot be cleared");
        return false;
    }
    // The content goes to name.tmp, is synced to disk and then put in place by FileReplace. On any
    // failure the temporary file is deleted and false returned.
    std::string temp = name + ".tmp";
    FileDelete(temp);  // left by an interrupted save
    std::string content = "# Pending confirmations of the list " + list.name + "\n";
    for (const PendingConfirmation& p : pending) content += PendingLine(p);
    bool ok = false;
    {
        FileHandle file = FileCreateNew(temp);
        ok = file && file.WriteString(content) && file.Sync();
    }
    if (ok) ok = FileReplace(temp, name);
    if (!ok) {
        FileDelete(temp);
        LogLine(list.identity, "The pending confirmations cannot be saved in " + name);
    }
    return ok;
}

// This relies on ascending expiry: only the leading run below the current hour count is removed.
// With expiries 10, 12 and 15 at hour 12, only 10 goes. changed is only ever set here, never
// cleared.
void Subscriptions::DropExpired(std::vector<PendingConfirmation>& pending, bool& changed) const {
    uint32_t now = HourCount();
    auto firstLive = std::find_if(pending.begin(), pending.end(),
                                  [now](const PendingConfirmation& p) { return p.expires >= now; });
    if (firstLive != pending.begin()) {
        pending.erase(pending.begin(), firstLive);
        changed = true;
    }
}

PendingOutcome Subscriptions::TakeFromBudget(ListRecord& list, std::string_view address,
                                             int64_t now) {
    // Only the first refusal of the day for an address is logged; later ones return quietly.
    uint32_t perDay = MailsPerDay();
    switch (budget_->Take(address, now, perDay)) {
        case BudgetOutcome::kTaken:
            return PendingOutcome::kTaken;
        case BudgetOutcome::kSpentFirst:
            LogLine(list.identity, TextToBufferAN(ListAdminLanguage(),
                                                  "ListChecker.log.confirmlimit", address, perDay));
            return PendingOutcome::kDailyLimit;
        case BudgetOutcome::kSpent:
            return PendingOutcome::kDailyLimit;
        // A budget with no room for another address refuses as a full list would.
        case BudgetOutcome::kFull:
            LogLine(list.identity, "The count of confirmation requests in " + budget_->FileName() +
                                       " holds " + std::to_string(kConfirmationBudgetAddressLimit) +
                                       " addresses: the request for " + std::string(address) +
                                       " is refused");
            return PendingOutcome::kListFull;
        // kStoreFailed leaves the switch and reaches the log line below.
        case BudgetOutcome::kStoreFailed:
            break;
    }
    LogLine(list.identity, "The count of confirmation requests in " + budget_->FileName() +
                               " cannot be read or saved: the request for " + std::string(address) +
                               " is refused");
    return PendingOutcome::kStoreFailed;
}

PendingOutcome Subscriptions::AddPendingConfirmation(ListRecord& list, std::string_view requester,
                                                     std::string_view code, bool subscribe,
                                                     MemberFlags flags, std::string_view address,
                                                     const LanguageHandle& language) {
    // The whole load, check and save of the pending file runs under the confirmation lock, so two
    // requests cannot both pass Admit.
    LockHolder hold(list.confirmationLock);
    std::vector<PendingConfirmation> pending = LoadPending(list);
    bool changed = false;
    // Expired entries go before Admit, so they neither block their address nor count.
    DropExpired(pending, changed);
    int64_t now = Now();
    PendingOutcome admitted = Admit(pending, requester, address);
    if (admitted == PendingOutcome::kListFull)
        LogLine(list.identity, "Too many pending confirmations (" +
                                   std::to_string(kPendingConfirmationLimit) +
                                   "): the request for " + std::string(address) + " is refused");
    // The daily budget is charged only for a request Admit took; refused requests spend none of
    // it.
    if (admitted == PendingOutcome::kTaken) admitted = TakeFromBudget(list, address, now);
    if (admitted != PendingOutcome::kTaken) {
        // A refusal still saves the dropped expiries, if there were any.
        if (changed) (void)SavePending(list, pending);
        return admitted;
    }
    PendingConfirmation p;
    p.code = std::string(code);
    p.address = std::string(address);
    p.language = ToLowerAscii(LanguageCodeOf(language));
    // For example, hour count 480000 plus 48 confirmation hours gives expires 480048.
    p.expires = HourCount() + list.confirmationHours;
    p.subscribe = subscribe;
    p.flags = flags;
    // Only a plain address goes into the file; another would make the line unreadable.
    if (IsAcceptableAddress(requester)) p.requester = std::string(requester);
    p.made = now;
    // The new entry goes after every entry with an equal or earlier expiry, keeping LoadPending's
    // order.
    auto place = std::find_if(pending.begin(), pending.end(),
                              [&p](const PendingConfirmation& q) { return q.expires > p.expires; });
    pending.insert(place, std::move(p));
    return SavePending(list, pending) ? PendingOutcome::kTaken : PendingOutcome::kStoreFailed;
}

ConfirmOutcome Subscriptions::Confirm(ListRecord& list, bool subscribe, std::string_view code,
                                      std::string& languageCode) {
    languageCode.clear();
    PendingConfirmation request;
    {
        // Lookup and removal run under the confirmation lock, and the change itself runs after the
        // lock is released.
        LockHolder hold(list.confirmationLock);
        std::vector<PendingConfirmation> pending = LoadPending(list);
        bool changed = false;
        DropExpired(pending, changed);
        // A code matches only a request of the same kind, so a subscribe code cannot confirm an
        // unsubscription.
        auto found =
            std::find_if(pending.begin(), pending.end(), [&](const PendingConfirmation& p) {
                return p.subscribe == subscribe && p.code == code;
            });
        if (found == pending.end()) {
            if (changed) (void)SavePending(list, pending);
            return ConfirmOutcome::kNoRequest;
        }
        request = *found;
        pending.erase(found);
        // Used up before it is carried out, so a second CONFIRM cannot race it.
        if (!SavePending(list, pending)) return ConfirmOutcome::kStoreFailed;
    }
    LanguageHandle language = OpenLanguage(kLanguageStem, request.language);
    ChangeOutcome outcome;
    if (subscribe) {
        // An owner's request is carried out as the owner's, so it works on a list closed to
        // self-subscription; anybody else's as the address's own.
        std::string onBehalfOf = !request.requester.empty() && IsOwner(request.requester, list)
                                     ? request.requester
                                     : request.address;
        // An address that is already a member is refused without a store write.
        outcome = IsListMember(request.address, list)
                      ? ChangeOutcome::kRefused
                      : AddSubscriber(language, onBehalfOf, list, request.address, request.flags);
    } else {
        // The address acts for itself, so AllowedLocked grants the removal as the address's own
        // request whenever SameAddress matches the address with itself.
        outcome = RemoveSubscriber(language, request.address, list, request.address);
    }
    CloseLanguage(language);
    if (outcome == ChangeOutcome::kStoreFailed) {
        // Not made: the request stays, so the same CONFIRM can be sent again.
        LockHolder hold(list.confirmationLock);
        // The file is read afresh, since other changes may have come meanwhile, and the request
        // goes back with its code in expiry order.
        std::vector<PendingConfirmation> pending = LoadPending(list);
        auto place =
            std::find_if(pending.begin(), pending.end(),
                         [&](const PendingConfirmation& q) { return q.expires > request.expires; });
        pending.insert(place, request);
        (void)SavePending(list, pending);
        return ConfirmOutcome::kStoreFailed;
    }
    // A refused change does not restore the request; it stays used up.
    if (outcome == ChangeOutcome::kRefused) return ConfirmOutcome::kRefused;
    // The language is reported only when the change was made.
    languageCode = request.language;
    return ConfirmOutcome::kChanged;
}

std::string PendingFilePath(std::string_view dataDirectory, std::string_view listName) {
    // dataDirectory must be empty or end with a separator, because nothing is inserted between.
    return std::string(dataDirectory) + "Pending." + ListFileStem(listName) + ".txt";
}

std::optional<PendingConfirmation> FindPendingConfirmation(std::string_view dataDirectory,
                                                           std::string_view listName,
                                                           std::string_view code, int64_t now) {
    // This reads without the confirmation lock and changes nothing. A malformed code returns
    // before any file is opened.
    if (code.size() != kConfirmationCodeLength || !IsLowerHex(code)) return std::nullopt;
    FileHandle file = FileOpenRegular(PendingFilePath(dataDirectory, listName), false);
    if (!file) return std::nullopt;
    // This uses HourCount's rounding, taken from the given time, so a request is found while its
    // expiry hour is not yet passed.
    uint32_t hour = static_cast<uint32_t>((now + kHalfHour) / kHour);
    std::string line;
    size_t bytes = 0;
    while (bytes < kPendingFileByteLimit && file.ReadLine(line, kPendingLineLimit)) {
        bytes += line.size() + 1;
        PendingConfirmation p;
        if (line.empty() || line[0] == '#' || !ParsePendingLine(line, p)) continue;
        // The first live line with the code answers, whichever kind it is.
        if (p.code == code && p.expires >= hour) return p;
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view kWebConfirmExtension = ".req";
constexpr std::string_view kWebDepartureExtension = ".left";
constexpr size_t kWebDepartureNameBytes = 10;

// The names of the directory's regular files with the extension.
std::vector<std::string> RegularFilesIn(const std::string& directory, std::string_view extension) {
    std::vector<std::string> names;
    DirSearch search;
    for (bool more = search.First(directory + "*" + std::string(extension), false, false); more;
         more = search.Next()) {
        // Only regular files count, so a directory named like a request or departure is never
        // taken.
        if (search.Entry().isRegular) names.push_back(search.Entry().name);
    }
    return names;
}

// The departures noted by vorna-web: each logged as an unsubscription, with its notices.
void TellWebDepartures(ListRecord& list, const std::string& directory) {
    for (const std::string& name : RegularFilesIn(directory, kWebDepartureExtension)) {
        std::string path = directory + name;
        std::string text;
        // Files of kPendingLineLimit bytes or more are not read. The text must be exactly "left ",
        // an address and "\n", so "left a@b\n" gives "a@b".
        bool read = FileSize(path) < kPendingLineLimit && ReadWholeRegularFile(path, text);
        std::string address;
        if (read && text.starts_with("left ") && text.ends_with("\n"))
            address = text.substr(5, text.size() - 6);
        // Deleted first: a notice is sent at most once, whatever comes after.
        FileDelete(path);
        // The file is already deleted, so an unreadable departure is logged once and then gone.
        if (!IsAcceptableAddress(address)) {
            LogLine(list.identity,
                    "The web departure " + PosixPath(path) + " cannot be read; it is deleted");
            continue;
        }
        // Only the log and the notices happen here; the member set is not changed.
        LogLine(list.identity,
                TextToBufferA(ListAdminLanguage(), "ListChecker.log.unsubscribed", address) +
                    " (by its one-click link)");
        SendChangeNotices(list, LanguageOf(list), address, &ListRecord::departureMessage,
                          &ListRecord::ownerUnsubNotice);
    }
}

std::string WebConfirmFile(std::string_view directory, std::string_view code) {
    return std::string(directory) + std::string(code) + std::string(kWebConfirmExtension);
}

}  // namespace

// This is the list's web directory inside the given data directory; the daemon passes "" for the
// current one.
std::string WebConfirmDirectory(std::string_view dataDirectory, std::string_view listName) {
    return std::string(dataDirectory) + "WebConfirm." + ListFileStem(listName) + "/";
}

bool WriteWebConfirmation(std::string_view dataDirectory, std::string_view listName, bool subscribe,
                          std::string_view code, bool* already) {
    if (already != nullptr) *already = false;
    // The code names the file: nothing but its own form may.
    if (code.size() != kConfirmationCodeLength || !IsLowerHex(code)) return false;
    std::string directory = WebConfirmDirectory(dataDirectory, listName);
    // MakeDirectory can fail because another process made the directory meanwhile, so existence is
    // checked again.
    if (!DirectoryExists(directory) && !MakeDirectory(directory) && !DirectoryExists(directory))
        return false;
    std::string name = WebConfirmFile(directory, code);
    // An existing file for the code counts as done: *already is set and the file is not rewritten.
    if (FileExists(name)) {
        if (already != nullptr) *already = true;
        return true;
    }
    return ReplaceFileContent(
        name, std::string(subscribe ? "subscribe " : "unsubscribe ") + std::string(code) + "\n");
}

bool NoteWebDeparture(std::string_view dataDirectory, std::string_view listName,
                      std::string_view address) {
    // An address that is not plain is rejected before any directory is made.
    if (!IsAcceptableAddress(address)) return false;
    std::string directory = WebConfirmDirectory(dataDirectory, listName);
    if (!DirectoryExists(directory) && !MakeDirectory(directory) && !DirectoryExists(directory))
        return false;
    // A random file name keeps the departures of one list apart; if no random text can be made, no
    // file is written.
    std::string random = RandomHex(kWebDepartureNameBytes);
    if (random.empty()) return false;
    return ReplaceFileContent(directory + random + std::string(kWebDepartureExtension),
                              "left " + std::string(address) + "\n");
}

void CarryOutWebConfirmations(ListRecord& list) {
    std::string directory = WebConfirmDirectory("", list.name);
    if (!DirectoryExists(directory)) return;
    // Departures are handled before confirmations.
    TellWebDepartures(list, directory);
    // The pending files of the daemon's data directory, as its command mail's.
    Subscriptions subscriptions(SubscriptionSettings{});
    // Default settings mean the empty data directory, the global mail budget, the system clock and
    // no code function, which Confirm does not need.
    for (const std::string& name : RegularFilesIn(directory, kWebConfirmExtension)) {
        std::string path = directory + name;
        // The name without its extension is the code, and it must have the code's form before the
        // file is read.
        std::string code = name.substr(0, name.size() - kWebConfirmExtension.size());
        std::string text;
        bool readable = code.size() == kConfirmationCodeLength && IsLowerHex(code) &&
                        FileSize(path) < kPendingLineLimit && ReadWholeRegularFile(path, text);
        // The text must repeat the file name's code along with its kind; otherwise the file is
        // deleted.
        bool subscribe = text == "subscribe " + code + "\n";
        if (!readable || (!subscribe && text != "unsubscribe " + code + "\n")) {
            LogLine(list.identity,
                    "The web confirmation " + PosixPath(path) + " cannot be read; it is deleted");
            FileDelete(path);
            continue;
        }
        std::string languageCode;
        ConfirmOutcome outcome = subscriptions.Confirm(list, subscribe, code, languageCode);
        // After a store failure the file is kept, so the same confirmation is tried again at the
        // next check.
        if (outcome == ConfirmOutcome::kStoreFailed) {
            LogLine(list.identity,
                    "A confirmation given on the web could not be saved; it is "
                    "tried again at the next check");
            continue;
        }
        if (outcome != ConfirmOutcome::kChanged)
            LogLine(list.identity, std::string("A confirmation given on the web found ") +
                                       (outcome == ConfirmOutcome::kNoRequest
                                            ? "no pending request (used or expired)"
                                            : "the change not allowed or made already"));
        // Every other outcome is final, and its file is deleted.
        FileDelete(path);
    }
}

bool ChangeStoredMember(ListRecord& list, std::string_view address, MemberFlags set,
                        MemberFlags clear, bool remove, std::string& reason) {
    // The store change and the adoption share one hold of the list's lock, and a failed save
    // leaves the members as they were. Flags change through set and clear on the stored entry.
    LockHolder hold(list.lock);
    auto stored = std::make_unique<MemberSet>();
    bool saved = SaveStoredMembers(
        list,
        [&](MemberSet& members) {
            if (remove)
                (void)members.RemoveMember(address);
            else
                (void)members.ChangeFlags(address, set, clear);
        },
        *stored, reason);
    if (saved) AdoptMembers(list, std::move(stored));
    return saved;
}

}  // namespace vorna
