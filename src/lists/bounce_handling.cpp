// A list's bounces; see bounce_handling.h.
#include "lists/bounce_handling.h"

#include <ctime>
#include <functional>
#include <mutex>

#include "crypto/bounce_token.h"
#include "crypto/random_text.h"
#include "delivery/hand_off.h"
#include "lists/canned.h"
#include "lists/list_files.h"
#include "lists/list_table.h"
#include "lists/subscriptions.h"
#include "platform/conversions.h"
#include "platform/dates.h"
#include "platform/files.h"
#include "settings/global_settings.h"
#include "text/delivery_report.h"
#include "text/smtp_reply_status.h"

namespace vorna {

namespace {

// A bare name, so it is read and made in the current directory. ReadBounceSecret reads the same
// name in a given directory.
constexpr const char* kSecretFile = "BounceSecret.key";
// Length of a secret made here. BounceSecret asks RandomHex for half as many.
constexpr size_t kSecretHexLength = 64;
// A secret read from the file needs at least this many characters once trailing CR and LF are
// gone. A shorter one turns keyed return paths off.
constexpr size_t kSecretMinimum = 32;
// A message in the bounce mailbox is read up to this size; larger ones are no report.
constexpr uint64_t kReportByteLimit = 8 * 1024 * 1024;
// Caps refusals that wait for their list to take them. Any beyond the cap are dropped.
constexpr size_t kNotedRefusalLimit = 100000;

// Seconds of the system clock, used for every time the bounce book keeps.
int64_t WallNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

// The local part and domain of the list's bounce address, when the list's mail goes out
// from it (and not from a MailErrorsTo of another address).
bool BounceAddressParts(const ListRecord& list, std::string& local, std::string& domain) {
    // Example: with no '@', rfind gives npos, so the whole address is the local part and the
    // domain is empty. True only when that local part is the list's bounce account, ignoring case.
    size_t at = list.errorsAddress.rfind('@');
    local = list.errorsAddress.substr(0, at);
    domain = at == std::string::npos ? std::string() : list.errorsAddress.substr(at + 1);
    return EqualsNoCase(local, BounceAccountOf(list.name));
}

// Loaded at first use and kept on the list. bounceBookSaved holds the text last read or written,
// so SaveBook can skip an unchanged book.
BounceBook& Book(ListRecord& list) {
    if (list.bounceBook) return *list.bounceBook;
    list.bounceBook = std::make_unique<BounceBook>();
    std::string name = BounceRecordFileName(list.name);
    std::string text;
    // No file yet gives an empty book.
    if (!FileExists(name)) return *list.bounceBook;
    std::string problem;
    // A file that cannot be read leaves an empty book, and the file stays where it is.
    if (!ReadWholeRegularFile(name, text)) {
        LogLine(list.identity, "The bounce records " + name + " cannot be read: " +
                                   LastSystemErrorText() + "; they start anew");
    } else if (!ParseBounceBook(text, *list.bounceBook, &problem)) {
        // Kept aside for a look; a record that cannot be read must not stop the list.
        std::string aside = name + ".broken";
        (void)FileReplace(name, aside);
        LogLine(list.identity, "The bounce records " + name + " hold a line that cannot be read (" +
                                   problem + "); they were moved to " + aside + " and start anew");
        // The partly parsed book is thrown away.
        list.bounceBook = std::make_unique<BounceBook>();
    } else {
        list.bounceBookSaved = text;
    }
    return *list.bounceBook;
}

// Writes only when the serialised book differs from the text last read or written. After a failed
// write the saved text is unchanged, so the next save tries again.
void SaveBook(ListRecord& list) {
    if (!list.bounceBook) return;
    std::string text = SerialiseBounceBook(*list.bounceBook);
    if (text == list.bounceBookSaved) return;
    std::string name = BounceRecordFileName(list.name);
    if (!ReplaceFileContent(name, text)) {
        LogLine(list.identity,
                "The bounce records " + name + " cannot be written: " + LastSystemErrorText());
        return;
    }
    list.bounceBookSaved = std::move(text);
}

// The member's keyed return path: the local part, "+", the token for this secret, post and member,
// then "@domain" when there is a domain.
std::string ReturnPath(const std::string& local, const std::string& domain,
                       const std::string& secret, uint32_t post, std::string_view member) {
    std::string path = local + "+" + MakeBounceToken(secret, post, member);
    if (!domain.empty()) path += "@" + domain;
    return path;
}

// ASCII letters and digits only, the characters a token is looked for in.
bool IsTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first keyed token in the text after "LOCAL+" that its secret reads back: the header
// (Delivered-To, X-Original-To, To) comes first, then the rest (the returned message's
// Return-Path). A token is only believed when its HMAC is right.
std::optional<BounceToken> FindToken(std::string_view text, std::string_view local,
                                     const std::string& secret) {
    // The search runs on a lowered copy, but the token is taken from the original text at the same
    // offsets, so its case is kept.
    std::string lowered = ToLowerAscii(text);
    std::string needle = ToLowerAscii(local) + "+";
    std::optional<BounceToken> found;
    for (size_t pos = lowered.find(needle); pos != std::string::npos && !found;
         pos = lowered.find(needle, pos + 1)) {
        // A match right after a letter, digit or '-' is part of a longer local part and is
        // skipped.
        if (pos > 0 && (IsTokenCharacter(lowered[pos - 1]) || lowered[pos - 1] == '-')) continue;
        size_t start = pos + needle.size();
        size_t end = start;
        while (end < lowered.size() && IsTokenCharacter(lowered[end])) ++end;
        // The run of token characters must have exactly the token length, or it is skipped. A
        // token the secret does not accept leaves found empty, and the search goes on.
        if (end - start != kBounceTokenLength) continue;
        found = ReadBounceToken(secret, std::string_view(text).substr(start, end - start));
    }
    return found;
}

// Linear scan over the members. The first whose address gives the fingerprint wins, and no match
// gives an empty string.
std::string MemberOfFingerprint(ListRecord& list, uint64_t fingerprint) {
    for (const Member& m : list.members->Entries())
        if (MemberFingerprint(m.address) == fingerprint) return m.address;
    return {};
}

// Example: status "5.1.1", no remote MTA and no diagnostic give "5.1.1", the class name, then "-".
std::string ReportLine(const RecipientOutcome& r) {
    std::string line = (r.status.empty() ? std::string("-") : r.status) + " " +
                       FailureClassName(r.failureClass) + " " +
                       (r.remoteMta.empty() ? std::string("-") : r.remoteMta);
    if (!r.diagnostic.empty()) line += ": " + r.diagnostic;
    return line;
}

// The outcome a report gives for the member: a complaint, else the first failure, else
// the first recipient (delayed, delivered: nothing to count).
const RecipientOutcome* OutcomeForMember(const DeliveryReport& report) {
    // Example: for recipients delayed A, failed B, failed C, A is taken first, B replaces it as
    // the first failure, and C does not. A complaint anywhere returns at once, and no recipients
    // give null.
    const RecipientOutcome* first = nullptr;
    for (const RecipientOutcome& r : report.recipients) {
        if (r.failureClass == FailureClass::kComplaint) return &r;
        if (r.action == ReportAction::kFailed &&
            (first == nullptr || first->action != ReportAction::kFailed))
            first = &r;
        if (first == nullptr) first = &r;
    }
    return first;
}

// Counted: a failure, anything in a feedback report, or a complaint. A delay or a delivery changes
// nothing.
bool Counts(const DeliveryReport& report, const RecipientOutcome& r) {
    return r.action == ReportAction::kFailed || report.kind == ReportKind::kFeedback ||
           r.failureClass == FailureClass::kComplaint;
}

// post is 0 when the report came without a keyed token.
void Enter(ListRecord& list, std::string_view member, const RecipientOutcome& r, uint32_t post,
           int64_t now) {
    BounceFailure failure;
    failure.when = now;
    failure.post = post;
    failure.failureClass = r.failureClass;
    failure.host = r.remoteMta;
    BounceBook& book = Book(list);
    RecordOutcome outcome =
        RecordFailure(book, list.bounceSettings, member, failure, ReportLine(r));
    // The status goes on the member's entry after RecordFailure has made or updated it.
    if (MemberBounces* m = book.Find(member)) m->lastStatus = r.status;
    // On disk before the report is deleted, and before the log says so.
    SaveBook(list);
    LogLine(list.identity,
            "Delivery report for " + std::string(member) + ": " + ReportActionName(r.action) + " " +
                (r.status.empty() ? std::string("-") : r.status) + " " +
                FailureClassName(r.failureClass) + ", " + RecordOutcomeName(outcome));
}

enum class Handled { kDone, kPassOn };

// kDone lets the caller delete the message, and kPassOn sends it to the owners first. An automatic
// reply is deleted without counting.
Handled HandleBounceMessage(ListRecord& list, std::string_view text) {
    DeliveryReport report = ReadDeliveryReport(text);
    if (report.kind == ReportKind::kAutoReply) {
        LogLine(list.identity, "An automatic reply came to the bounce address; it counts nothing");
        return Handled::kDone;
    }
    if (report.kind == ReportKind::kNotAReport) return Handled::kPassOn;
    int64_t now = WallNow();
    std::string local;
    std::string domain;
    // Keyed only when return paths are keyed and the list's mail goes out from its own bounce
    // account.
    bool keyed = list.verpReturnPaths && BounceAddressParts(list, local, domain);
    if (keyed) {
        std::string secret = BounceSecret();
        // Without a secret no token can be read, and the report is deleted uncounted.
        std::optional<BounceToken> token =
            secret.empty() ? std::nullopt : FindToken(text, local, secret);
        if (!token) {
            // Anyone can write to the bounce address: only a keyed return path names a member.
            LogLine(list.identity,
                    "A delivery report without a valid return-path token counts nothing");
            return Handled::kDone;
        }
        std::string member = MemberOfFingerprint(list, token->memberFingerprint);
        if (member.empty()) {
            LogLine(list.identity,
                    "A delivery report names no member of the list; it counts nothing");
            return Handled::kDone;
        }
        // Only one outcome counts for the member the token names, whichever recipients the report
        // lists.
        const RecipientOutcome* r = OutcomeForMember(report);
        if (r == nullptr) {
            LogLine(list.identity,
                    "A delivery report for " + member + " names no recipient; it counts nothing");
        } else if (!Counts(report, *r)) {
            LogLine(list.identity,
                    "Delivery report for " + member + ": " + ReportActionName(r->action) + " " +
                        (r->status.empty() ? std::string("-") : r->status) + ", changes nothing");
        } else {
            Enter(list, member, *r, token->post, now);
        }
        return Handled::kDone;
    }
    // Without keyed return paths the report's own recipients name the members.
    bool any = false;
    // Each recipient that is a member is counted. Others in the report are ignored.
    for (const RecipientOutcome& r : report.recipients) {
        if (!list.members->IsMember(r.recipient)) continue;
        any = true;
        if (Counts(report, r))
            Enter(list, r.recipient, r, 0, now);
        else
            LogLine(list.identity, "Delivery report for " + r.recipient + ": " +
                                       ReportActionName(r.action) + ", changes nothing");
    }
    if (!any)
        LogLine(list.identity, "A delivery report names no member of the list; it counts nothing");
    return Handled::kDone;
}

// A refusal seen at delivery time, waiting in noted until EnterNotedRefusals runs for its list.
struct NotedRefusal {
    std::string list;
    std::string token;
    std::string recipient;
    std::string reply;
    bool givenUp = false;
};

// Guards noted, which every list shares.
std::mutex notedMutex;
std::vector<NotedRefusal> noted;

// Mail to the bounce address that is no report: the owners read it. From the null sender,
// so that what cannot reach them does not come back. False when it waits.
bool PassOnToOwners(ListRecord& list, const std::string& path) {
    // Sent from the empty sender to the owners. false leaves the message in the mailbox.
    DeliveryResult delivery =
        DeliverToSet("", path, list.owners->Addresses(false), ListLogDetail(), list.identity, path);
    if (!delivery.taken) return false;
    LogLine(list.identity,
            "A message to the list's bounce address that is no delivery report was passed on "
            "to its owners");
    return true;
}

// Every message of the mailbox through handle (its text, or none when it is too large to
// be a report); a message is deleted once handle says it is done with it.
void ReadBounceMailbox(Mailbox& mailbox, const LogIdentity& identity,
                       const std::function<bool(const std::string&, const std::string*)>& handle) {
    // Stops at the first message that cannot be read, handled or deleted, so later ones wait
    // behind it and the order is kept.
    for (;;) {
        std::string path = mailbox.NextMessage(identity);
        if (path.empty()) return;
        std::string text;
        // A message over 8 MiB (8388608 bytes) is not read, and handle gets null for it.
        bool readable = FileSize(path) <= kReportByteLimit;
        if (readable && !ReadWholeRegularFile(path, text)) {
            LogLine(identity, "The message " + path + " cannot be read; it waits");
            return;
        }
        if (!handle(path, readable ? &text : nullptr)) return;  // it waits for the next check
        mailbox.DeleteMessage(identity);
        // DeleteMessage reports nothing, so whether the file still exists shows whether it went.
        if (FileExists(path)) {
            LogLine(identity, "The message " + path + " cannot be deleted; the reports wait");
            return;
        }
    }
}

// The shared bounce account of remote mode, read at most every so often.
constexpr const char* kSharedBounceAccount = "-bounces";  // no list can have this name
// Spacing between two reads of the shared account, in seconds of ListClockSeconds.
constexpr int64_t kSharedBounceSpacingSeconds = 60;
// State of the shared bounce account. mutex lets one reader at a time through
// ReadSharedBounceMailbox.
struct SharedBounces {
    std::mutex mutex;
    std::unique_ptr<Mailbox> mailbox;
    int64_t lastRead = 0;
};
SharedBounces& Shared() {
    static SharedBounces* shared = new SharedBounces;  // outlives every task that uses it
    return *shared;
}

// The list whose bounce address the message names first (Delivered-To and To come first).
ListPtr ListNamedIn(const std::string& text) {
    // Each list's bounce account is searched for in a lowered copy. The list found earliest in the
    // text wins, whatever the order of AllLists.
    std::string lowered = ToLowerAscii(text);
    ListPtr found;
    size_t first = std::string::npos;
    for (const ListPtr& list : AllLists()) {
        std::string needle = ToLowerAscii(BounceAccountOf(list->name));
        // pos < first ends the search at the best offset so far, so a later list replaces the
        // choice only with an earlier match. Example: a match at offset 10 beats one at 40.
        for (size_t pos = lowered.find(needle); pos != std::string::npos && pos < first;
             pos = lowered.find(needle, pos + 1)) {
            size_t end = pos + needle.size();
            // The match must stand at the start or after a character that cannot belong to a
            // longer local part, and be followed by '+' or '@'.
            bool before =
                pos == 0 || !(IsTokenCharacter(lowered[pos - 1]) || lowered[pos - 1] == '-' ||
                              lowered[pos - 1] == '.' || lowered[pos - 1] == '_');
            if (before && end < lowered.size() && (lowered[end] == '+' || lowered[end] == '@')) {
                first = pos;
                found = list;
                break;
            }
        }
    }
    return found;
}

}  // namespace

std::string BounceRecordFileName(std::string_view listName) {
    // A bare file name, so the record lives in the current directory.
    return "Bounces." + ListFileStem(listName) + ".txt";
}

// A good secret is cached for the process, but a failure is not, so each call tries again and logs
// again.
std::string BounceSecret() {
    static std::mutex mutex;
    static std::string secret;
    std::lock_guard<std::mutex> hold(mutex);
    if (!secret.empty()) return secret;
    std::string text;
    if (FileExists(kSecretFile)) {
        if (!ReadWholeRegularFile(kSecretFile, text)) {
            LogLine(LogIdentityCreate(ProgramLogContext(), "Bounces "),
                    std::string("The secret ") + kSecretFile +
                        " cannot be read: " + LastSystemErrorText() + "; no keyed return paths");
            return {};
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Trailing CR and LF are gone by here. Example: a 31-character line is refused.
        if (text.size() < kSecretMinimum) {
            LogLine(
                LogIdentityCreate(ProgramLogContext(), "Bounces "),
                std::string("The secret ") + kSecretFile + " is too short; no keyed return paths");
            return {};
        }
        secret = text;
        return secret;
    }
    // No file: a new random secret is made and written with a newline. It is used only when that
    // write succeeded.
    text = RandomHex(kSecretHexLength / 2);
    if (text.empty() || !ReplaceFileContent(kSecretFile, text + "\n")) {
        LogLine(LogIdentityCreate(ProgramLogContext(), "Bounces "),
                std::string("The secret ") + kSecretFile +
                    " cannot be made: " + LastSystemErrorText() + "; no keyed return paths");
        return {};
    }
    secret = text;
    return secret;
}

// The same file rules, without logging and without making a secret. dataDirectory is joined
// directly, so it must end in a separator. Empty when the file is missing, unreadable or too
// short.
std::string ReadBounceSecret(std::string_view dataDirectory) {
    std::string text;
    if (!ReadWholeRegularFile(std::string(dataDirectory) + kSecretFile, text)) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.size() < kSecretMinimum ? std::string() : text;
}

std::vector<std::string> ReturnPathsFor(ListRecord& list,
                                        const std::vector<std::string>& recipients) {
    std::string local;
    std::string domain;
    // Empty when keyed return paths are off, there is nobody to send to, the list sends from
    // another errors address, or no secret is at hand.
    if (!list.verpReturnPaths || recipients.empty() || !BounceAddressParts(list, local, domain))
        return {};
    std::string secret = BounceSecret();
    if (secret.empty()) return {};
    BounceBook& book = Book(list);
    // All recipients of one call share a post number, and each gets its own token.
    uint32_t post = book.nextPost;
    // The probe bit is cleared, so ordinary posts never carry it. A value of 0 after masking
    // restarts at 1, so post 0, which unkeyed reports enter, is never issued.
    book.nextPost = (book.nextPost + 1) & ~kProbePostBit;
    if (book.nextPost == 0) book.nextPost = 1;
    // Saved at once, before the paths are handed out.
    SaveBook(list);
    std::vector<std::string> senders;
    senders.reserve(recipients.size());
    for (const std::string& r : recipients)
        senders.push_back(ReturnPath(local, domain, secret, post, r));
    return senders;
}

void ReadDeliveryReports(ListRecord& list) {
    if (!list.bounceMailbox || !list.members) return;
    ReadBounceMailbox(*list.bounceMailbox, list.identity,
                      [&list](const std::string& path, const std::string* text) {
                          Handled handled =
                              text != nullptr ? HandleBounceMessage(list, *text) : Handled::kPassOn;
                          return handled == Handled::kDone || PassOnToOwners(list, path);
                      });
    SaveBook(list);
}

void ReadSharedBounceMailbox() {
    SettingsSnapshot settings = CurrentSettings();
    SharedBounces& shared = Shared();
    std::lock_guard<std::mutex> oneAtATime(shared.mutex);
    // In local mode or without a login, the shared mailbox is closed and nothing is read.
    if (settings->localMode || settings->sharedBounceLoginName.empty()) {
        CloseMailbox(shared.mailbox);
        return;
    }
    int64_t now = ListClockSeconds();
    // The spacing holds only while a mailbox is open, so the first read after opening runs at
    // once.
    if (shared.mailbox && now - shared.lastRead < kSharedBounceSpacingSeconds) return;
    shared.lastRead = now;
    if (!shared.mailbox) shared.mailbox = OpenMailbox(kSharedBounceAccount);
    // Logging in again each time drops any remote session, so every read starts a new one.
    LoginMailbox(*shared.mailbox, settings->sharedBounceLoginName, settings->sharedBouncePassword);
    LogIdentity identity = LogIdentityCreate(ProgramLogContext(), "Bounces ");
    ReadBounceMailbox(
        *shared.mailbox, identity, [&](const std::string& path, const std::string* text) {
            // A message too large to read names no list.
            ListPtr list = text != nullptr ? ListNamedIn(*text) : nullptr;
            if (!list) {
                // Mail for the shared account that names no list: the administrator reads it.
                DeliveryResult delivery =
                    DeliverToSet("", path, {AdminAddress()}, ListLogDetail(), identity, path);
                if (delivery.taken)
                    LogLine(identity,
                            "A message in the shared bounce account names no list; it "
                            "went to the administrator");
                return delivery.taken;
            }
            // The list's lock is taken inside the shared mutex, so here the two are always taken
            // in this order.
            LockHolder hold(list->lock);
            Handled handled = HandleBounceMessage(*list, *text);
            bool done = handled == Handled::kDone || PassOnToOwners(*list, path);
            // Saved under the list's lock, before the message is deleted.
            SaveBook(*list);
            return done;
        });
}

void NoteDeliveryRefusal(std::string_view sender, std::string_view recipient,
                         std::string_view reply, bool givenUp) {
    // Only keyed return paths: LIST-bounces+TOKEN@domain.
    size_t at = sender.rfind('@');
    // With no '@', the whole sender is the local part.
    std::string_view local = sender.substr(0, at);
    size_t plus = local.find('+');
    // Only senders with a '+' are kept. The token after it is checked later, against the secret.
    if (plus == std::string_view::npos) return;
    std::string_view listName = ListOfBounceAccount(local.substr(0, plus));
    if (listName.empty()) return;
    std::lock_guard<std::mutex> hold(notedMutex);
    // When the queue is full, this refusal is not kept.
    if (noted.size() >= kNotedRefusalLimit) return;
    // The reply is cut to kReportTextKept characters.
    noted.push_back({std::string(listName), std::string(local.substr(plus + 1)),
                     std::string(recipient), std::string(reply.substr(0, kReportTextKept)),
                     givenUp});
}

void EnterNotedRefusals(ListRecord& list) {
    // This list's refusals are moved out under the lock and worked on without it. They do not go
    // back to the queue, whatever happens below.
    std::vector<NotedRefusal> mine;
    {
        std::lock_guard<std::mutex> hold(notedMutex);
        for (auto it = noted.begin(); it != noted.end();) {
            if (EqualsNoCase(it->list, list.name)) {
                mine.push_back(std::move(*it));
                it = noted.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (mine.empty()) return;
    std::string secret = BounceSecret();
    if (secret.empty()) return;
    int64_t now = WallNow();
    for (const NotedRefusal& n : mine) {
        std::optional<BounceToken> token = ReadBounceToken(secret, n.token);
        // Counted only when the token is valid, names this recipient, and the recipient is still a
        // member.
        if (!token || !TokenNamesMember(*token, n.recipient) ||
            !list.members->IsMember(n.recipient))
            continue;
        RecipientOutcome r;
        r.recipient = n.recipient;
        r.action = ReportAction::kFailed;
        r.status = EnhancedStatusOfReply(n.reply);
        r.diagnostic = n.reply;
        // Given up after the queue lifetime: the failure was for now, again and again.
        r.failureClass =
            n.givenUp ? FailureClass::kTemporary : ClassOfFailure(r.status, r.diagnostic);
        // A given-up refusal whose reply carried no enhanced status is given one, so its entry is
        // never without a status.
        if (n.givenUp && r.status.empty()) r.status = "4.4.7";
        Enter(list, n.recipient, r, token->post, now);
    }
    SaveBook(list);
}

void ReviewBounces(ListRecord& list) {
    // Nothing to review for a list that has no book in memory and no record file.
    if (!list.bounceBook && !FileExists(BounceRecordFileName(list.name))) return;
    BounceBook& book = Book(list);
    int64_t now = WallNow();
    // What changed in the store since: members gone, and members an owner enabled again.
    std::vector<std::string> gone;
    // Members gone from the store are only collected here, because the loop walks book.members.
    for (MemberBounces& m : book.members) {
        if (!list.members->IsMember(m.address)) {
            gone.push_back(m.address);
        } else if (m.state == BounceState::kDisabled &&
                   (list.members->FlagsOf(m.address) & kBounceDisabled) == 0) {
            // Disabled in the book but no longer flagged in the store: an owner enabled the
            // member, so the book marks it active.
            book.AddEvent(now, m.address + ": delivery taken up again");
            MarkActive(book, m.address);
            SaveBook(list);
            LogLine(list.identity, "Delivery to " + m.address + " was taken up again");
        }
    }
    // Forgotten only now, after the walk over book.members is done.
    for (const std::string& address : gone) book.Forget(address);

    std::string local;
    std::string domain;
    bool keyed = list.verpReturnPaths && BounceAddressParts(list, local, domain);
    // Without a keyed setup the secret stays empty, and probes go out from the errors address.
    std::string secret = keyed ? BounceSecret() : std::string();
    std::vector<std::string> owners = list.owners->Addresses(false);
    // The store is flagged first, and when that fails the book is left as it is. Only then is the
    // book marked, an event added and the book saved.
    auto disable = [&](const std::string& address, bool complaint) {
        std::string reason;
        if (!ChangeStoredMember(list, address, kBounceDisabled, 0, false, reason)) {
            LogLine(list.identity, "Delivery to " + address + " could not be disabled: " + reason);
            return;
        }
        MemberBounces* m = book.Find(address);
        std::string why =
            complaint ? std::string("a complaint") : (m != nullptr ? m->lastReport : std::string());
        MarkDisabled(book, address, complaint, now);
        book.AddEvent(now, address + ": delivery disabled (" + why + ")");
        SaveBook(list);
        LogLine(list.identity, "Delivery to " + address + " disabled: " + why);
        // Who complained wants no mail from the list; anyone else is told how to come
        // back, in case the address works again.
        if (complaint) return;
        // Owner addresses, one per line, for the notice that tells the member how to come back.
        std::string ownerList;
        for (const std::string& o : owners) ownerList += "  " + o + "\r\n";
        (void)SendListText(list.address, "", {address}, list, "Bounces.disabled", list.name,
                           address, list.bounceSettings.removeDays, ownerList);
    };
    for (const BounceDecision& d : JudgeBounces(book, list.bounceSettings, now)) {
        switch (d.kind) {
            case BounceDecision::Kind::kProbe: {
                MemberBounces* m = book.Find(d.address);
                // Probe posts always carry the probe bit, with the low bits from nextProbe, so
                // they differ from every ordinary post.
                uint32_t probe = kProbePostBit | (book.nextProbe & ~kProbePostBit);
                // nextProbe advances the way nextPost does, skipping 0.
                book.nextProbe = (book.nextProbe + 1) & ~kProbePostBit;
                if (book.nextProbe == 0) book.nextProbe = 1;
                // Without keyed return paths the report of a failed probe names the member
                // by its recipient, as every report then does.
                std::string envelope = secret.empty()
                                           ? list.errorsAddress
                                           : ReturnPath(local, domain, secret, probe, d.address);
                // The probe is marked sent, with its post, only after SendListText succeeded.
                if (!SendListText(list.address, envelope, {d.address}, list, "Bounces.probe",
                                  list.name, m != nullptr ? m->lastReport : "", 0, {}))
                    break;  // tried again at the next check
                MarkProbeSent(book, d.address, probe, now);
                book.AddEvent(now, d.address + ": probe sent");
                SaveBook(list);
                LogLine(list.identity,
                        "A probe went to " + d.address + ", whose mail keeps failing");
                break;
            }
            case BounceDecision::Kind::kDisable:
                disable(d.address, d.complaint);
                break;
            case BounceDecision::Kind::kRemove: {
                std::string reason;
                // Removal from the store comes first. The book forgets the member only when it
                // worked.
                if (!ChangeStoredMember(list, d.address, 0, 0, true, reason)) {
                    LogLine(list.identity, "The disabled member " + d.address +
                                               " could not be removed: " + reason);
                    break;
                }
                book.Forget(d.address);
                book.AddEvent(now, d.address + ": removed after delivery was disabled for " +
                                       std::to_string(list.bounceSettings.removeDays) + " days");
                SaveBook(list);
                LogLine(list.identity, "The disabled member " + d.address + " was removed");
                break;
            }
            case BounceDecision::Kind::kReportIncident: {
                BounceIncident& incident = book.incidents[d.incident];
                // The place is the part of the key after its first space. A key without a space
                // gives npos + 1 = 0, and so the whole key.
                std::string where = incident.key.substr(incident.key.find(' ') + 1);
                std::string more = "  " + incident.text + "\r\n";
                // Without owners nothing is sent, and the incident is still marked reported.
                if (!owners.empty() &&
                    !SendListText(AdminAddress(), "", owners, list, "Bounces.incident", list.name,
                                  where, incident.failures, more))
                    break;
                incident.reported = true;
                book.AddEvent(now, "incident at " + where + ": " + incident.text);
                SaveBook(list);
                LogLine(list.identity, "Receivers at " + where + " refuse the list (" +
                                           std::to_string(incident.failures) +
                                           " failures, counted against nobody): " + incident.text);
                break;
            }
            case BounceDecision::Kind::kSummary: {
                std::string more;
                // Every event since the last summary, one line each with its day.
                for (const BounceEvent& e : book.events)
                    more += "  " + DayOf(e.when) + "  " + e.text + "\r\n";
                // The events are cleared only once the summary went out, or at once when there are
                // no owners.
                if (!owners.empty() &&
                    !SendListText(AdminAddress(), "", owners, list, "Bounces.summary", list.name,
                                  {}, static_cast<uint32_t>(book.events.size()), more))
                    break;
                book.events.clear();
                book.lastSummary = now;
                break;
            }
        }
    }
    // A last save covers the members forgotten above when no later step saved the book.
    SaveBook(list);
}

}  // namespace vorna
