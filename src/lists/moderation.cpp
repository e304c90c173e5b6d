// The moderation queue in the daemon; see moderation.h. Every decision, by mail or from
// vornactl, is written beside the held post and carried out here at the list check, so an
// approved post takes the one path of list mail (rewrite, archive, digest, delivery).
#include "lists/moderation.h"

#include <ctime>

#include "lists/bounce_handling.h"
#include "lists/canned.h"
#include "lists/distribution.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "lists/member_store.h"
#include "lists/message_io.h"
#include "lists/poster_notices.h"
#include "lists/web_links.h"
#include "platform/files.h"
#include "text/header_scanner.h"

namespace vorna {

namespace {

// These bound the body part of the excerpt. The byte bound is checked before each line is added,
// so the excerpt can pass kExcerptBytes by one line.
constexpr size_t kExcerptLines = 20;
constexpr size_t kExcerptBytes = 2000;

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// The post's Subject, and its first lines as the owners' notice shows them: a few header
// fields and the start of the body, control bytes as blanks.
struct PostGlance {
    std::string subject;
    std::string excerpt;
};

// An empty glance comes back when the message cannot be opened. The scanner reads through in's
// line reader, so the body lines read later continue where the header scan stopped.
PostGlance GlanceAt(std::string_view messagePath) {
    PostGlance glance;
    FileHandle file = FileOpenExisting(messagePath, false);
    if (!file) return glance;
    MessageReader in(file);
    HeaderScanner scanner(in.Lines());
    HeaderField field;
    bool haveSubject = false;
    while (scanner.Next(field)) {
        if (field.Is("Subject:") && !haveSubject) {
            // Only the first Subject field sets the subject. substr(8) drops the eight characters
            // of the field name, and the leading blanks are then removed.
            glance.subject = OneLine(std::string_view(field.Unfolded()).substr(8), 998);
            while (!glance.subject.empty() && glance.subject.front() == ' ')
                glance.subject.erase(0, 1);
            haveSubject = true;
        }
        // Every From, Subject, Date and To field enters the excerpt in header order, each cut to
        // 300, including a second Subject that does not replace the subject.
        if (field.Is("From:") || field.Is("Subject:") || field.Is("Date:") || field.Is("To:"))
            glance.excerpt += OneLine(field.Unfolded(), 300) + "\r\n";
    }
    // A blank line separates the header fields from the body lines, as in the message.
    glance.excerpt += "\r\n";
    // The scanner read the first body line to find the header's end, so that line is taken back
    // from the scanner before the reader's next lines.
    if (scanner.EndedAtBodyLine()) glance.excerpt += OneLine(scanner.TakeBodyLine(), 300) + "\r\n";
    std::string line;
    // A line is read only while both bounds still allow it, so no line is consumed and lost when a
    // bound is reached.
    for (size_t lines = 0;
         lines < kExcerptLines && glance.excerpt.size() < kExcerptBytes && in.ReadLine(line);
         ++lines)
        glance.excerpt += OneLine(line, 300) + "\r\n";
    // One more read tells whether anything was left out; the marker is added only when a line
    // remains.
    if (!in.ReadLine(line)) return glance;
    glance.excerpt += "[...]\r\n";
    return glance;
}

// Any reason other than kHeldNotMember is shown as the moderated-list reason.
std::string ReasonText(ListRecord& list, std::string_view reason) {
    return TextToString(list.language, reason == kHeldNotMember ? "Moderation.reason.nonmember"
                                                                : "Moderation.reason.moderated");
}

void NotifyOwnersOfHold(ListRecord& list, const HeldPost& post, const std::string& excerpt) {
    // Without the secret no token can be made. The notice then carries only the poster, the
    // subject and the excerpt.
    std::string secret = BounceSecret();
    if (secret.empty()) {
        LogLine(list.identity, "The owners of list " + list.name +
                                   " get no token for the held post " + post.id +
                                   " (no secret); decide with vornactl");
    }
    std::string more = "From: " + post.poster + "\r\nSubject: " + post.subject + "\r\n\r\n";
    if (!secret.empty()) {
        // One token serves every answer line. The ACCEPT form, which also puts the poster on the
        // accept list, is offered only for a non-member's post.
        std::string token = MakeHeldToken(secret, list.name, post);
        more += TextToString(list.language, "Moderation.held.answer", AdminAddress()) +
                "\r\n\r\nAPPROVE " + token + "\r\n";
        if (post.reason == kHeldNotMember) more += "APPROVE " + token + " ACCEPT\r\n";
        more += "REJECT " + token + "\r\nDISCARD " + token + "\r\n\r\n";
        if (std::string link = ModerationLink(list.name, token); !link.empty())
            more += TextToString(list.language, "Moderation.held.web") + "\r\n" + link + "\r\n\r\n";
    }
    more += "-----\r\n" + excerpt;
    std::vector<std::string> owners = list.owners->Addresses(false);
    // With no owner, no notice is sent; the post stays held and expires like any other.
    if (owners.empty()) {
        LogLine(list.identity,
                "List " + list.name + " has no owner to decide on the held post " + post.id);
        return;
    }
    // A failed sending is only logged; the hold stands either way.
    if (!SendListText(AdminAddress(), "", owners, list, "Moderation.held", list.name,
                      ReasonText(list, post.reason), 0, more))
        LogLine(list.identity, "The notice of the held post " + post.id +
                                   " did not reach every owner; vornactl held " + list.name +
                                   " shows it");
}

// The poster is told, at most once a day, when that address can be answered.
void TellPoster(ListRecord& list, const HeldPost& post, std::string_view key, std::string_view b,
                uint32_t n) {
    // The && order matters: TakeNoticeTurn records a notice, so it is called only for an address
    // that can be answered. The sending's result is ignored because the turn is already spent.
    if (!CanBeAnswered(post.poster) || !TakeNoticeTurn(list, post.poster)) return;
    (void)SendListTextNotice(post.poster, list, key, list.name, b, n);
}

// The poster joins the list's accept list: in the store first, then in memory.
void AcceptPoster(ListRecord& list, const HeldPost& post) {
    if (!CanBeAnswered(post.poster)) return;  // no single plain address to accept
    MemberSet stored;
    std::string reason;
    // The store changes first, and when that fails the in-memory accept list is left alone. The
    // change adds the poster only when absent, so a repeated approval adds nothing twice.
    if (!ChangeStoredSet(
            list.name, "Accept",
            [&](MemberSet& set) {
                if (!set.IsMember(post.poster)) set.AddMember(post.poster, kOrdinaryMember);
            },
            stored, reason)) {
        LogLine(list.identity, post.poster + " could not be added to the accept list of " +
                                   list.name + ": " + reason);
        return;
    }
    if (!list.accepted->IsMember(post.poster))
        list.accepted->AddMember(post.poster, kOrdinaryMember);
    LogLine(list.identity, post.poster + " added to the accept list of " + list.name);
}

// False when the post must wait for the next check (it could not go out yet).
bool CarryOut(ListRecord& list, const std::string& directory, const HeldPost& post,
              const HeldDecision& decision) {
    std::string by = decision.by.empty() ? "an owner" : decision.by;
    switch (decision.action) {
        case HeldAction::kApprove:
            // The hand-off deletes the held message once the delivery queue holds it; a
            // record left by a crash after that finds no message and is only removed.
            if (!ProcessOneMessage(list, HeldMessagePath(directory, post.id), true)) return false;
            LogLine(list.identity, "Held post " + post.id + " from " + post.poster +
                                       " approved by " + by + " and distributed");
            // The poster joins the accept list only after the post went out.
            if (decision.accept) AcceptPoster(list, post);
            break;
        case HeldAction::kReject:
            // A rejection without a reason gives the poster the list's default text. The notice is
            // subject to the daily limit, while the log always records the rejection.
            TellPoster(list, post, "Moderation.rejected",
                       decision.reason.empty()
                           ? TextToString(list.language, "Moderation.rejected.noreason")
                           : decision.reason,
                       0);
            LogLine(list.identity, "Held post " + post.id + " from " + post.poster +
                                       " rejected by " + by +
                                       (decision.reason.empty() ? "" : ": " + decision.reason));
            break;
        case HeldAction::kDiscard:
            LogLine(list.identity,
                    "Held post " + post.id + " from " + post.poster + " discarded by " + by);
            break;
    }
    // Every action ends with the held post deleted; for a discard, this deletion is all there is.
    DeleteHeldPost(directory, post.id);
    return true;
}

}  // namespace

std::string ListHeldDirectory(const ListRecord& list) {
    // The empty data directory makes the path relative to the current directory.
    return HeldDirectory("", list.name);
}

bool HoldForOwners(ListRecord& list, std::string_view messagePath, const std::string& poster,
                   const char* reason) {
    // Only non-member posts are capped. At the cap the post is dropped rather than held, and true
    // is returned so that the caller removes the mailbox copy.
    if (reason == std::string_view(kHeldNotMember) &&
        CountHeldPosts(ListHeldDirectory(list)) >= kHeldNonMemberLimit) {
        if (list.saveRejects) SaveReject(messagePath, list.rejectDirectory, list.identity);
        LogLine(list.identity, "Post from " + poster + " not held: list " + list.name + " holds " +
                                   std::to_string(kHeldNonMemberLimit) +
                                   " posts already; it is dropped");
        return true;
    }
    // The glance is read from the mailbox copy before the hold.
    PostGlance glance = GlanceAt(messagePath);
    HoldResult hold =
        HoldMessage(ListHeldDirectory(list), messagePath, poster, glance.subject, reason, Now());
    // A failed hold leaves the mailbox copy, so the post is tried again later.
    if (!hold.held) {
        LogLine(list.identity, "A post from " + poster + " cannot be held (" + hold.problem +
                                   "); it waits in the mailbox");
        return false;
    }
    LogLine(list.identity, "Post from " + poster + " held for the owners as " + hold.post.id +
                               " (" + reason + ")");
    // The notice follows the hold, and its failure does not undo the hold.
    NotifyOwnersOfHold(list, hold.post, glance.excerpt);
    return true;
}

void ReviewHeldPosts(ListRecord& list) {
    std::string directory = ListHeldDirectory(list);
    if (!DirectoryExists(directory)) return;
    int64_t now = Now();
    std::vector<std::string> unreadable;
    std::vector<HeldPost> posts = HeldPosts(directory, &unreadable);
    // Unreadable records are logged again at every check until they are mended.
    for (const std::string& id : unreadable)
        LogLine(list.identity, "The record of the held post " + id + " in " + directory +
                                   " cannot be read; the post waits there until it is mended");
    for (const HeldPost& post : posts) {
        // A post with a decision is carried out whatever its age; only undecided posts expire.
        if (std::optional<HeldDecision> decision = ReadHeldDecision(directory, post.id)) {
            // The first post that cannot go out ends the whole review. Later decisions, expiries
            // and the clearing of broken-off holds wait for the next check.
            if (!CarryOut(list, directory, post, *decision)) return;
            continue;
        }
        // A heldPostDays below 1 counts as 1. The poster's notice names the same count.
        int64_t days = std::max<int64_t>(list.heldPostDays, 1);
        if (now - post.held < days * kSecondsPerDay) continue;
        TellPoster(list, post, "Moderation.expired", {}, static_cast<uint32_t>(days));
        LogLine(list.identity, "Held post " + post.id + " from " + post.poster +
                                   " deleted: no decision within " + std::to_string(days) +
                                   " day(s)");
        DeleteHeldPost(directory, post.id);
    }
    // A hold that broke off left a message without a record; its post stayed in the
    // mailbox and was held again.
    for (const std::string& id : UnfinishedHolds(directory, now)) DeleteHeldPost(directory, id);
}

MailDecision DecideByToken(std::string_view token, std::string_view requester,
                           const HeldDecision& decision, std::string& listName) {
    // A token that yields no id answers before any list is searched.
    std::string id = HeldIdOfToken(token);
    if (id.empty()) return MailDecision::kNoSuchPost;
    std::string secret = BounceSecret();
    // Lists are searched in order, and the first one that holds the id gives the answer, whatever
    // it is.
    for (const ListPtr& list : AllLists()) {
        std::string directory = ListHeldDirectory(*list);
        std::optional<HeldPost> post = FindHeldPost(directory, id);
        if (!post) continue;
        // A wrong token, or one whose post was decided already, names nothing.
        if (!HeldTokenMatches(secret, list->name, *post, token) || ReadHeldDecision(directory, id))
            return MailDecision::kNoSuchPost;
        // listName is set before the owner check, so a refused requester can still be told which
        // list it was.
        listName = list->name;
        if (!IsOwner(requester, *list)) return MailDecision::kNotOwner;
        {
            // The earlier look was taken without the lock. The post is looked up again under the
            // lock, since a check may have carried it out or expired it meanwhile.
            LockHolder hold(list->lock);
            if (!FindHeldPost(directory, id)) return MailDecision::kNoSuchPost;
            // On kStoreFailed no decision is recorded, and the post stays held.
            if (!WriteHeldDecision(directory, id, decision)) return MailDecision::kStoreFailed;
        }
        CheckAllListsNow();  // carried out at once, also by a check already under way
        return MailDecision::kTaken;
    }
    return MailDecision::kNoSuchPost;
}

}  // namespace vorna
