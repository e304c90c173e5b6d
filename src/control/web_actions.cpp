// The web's keyed actions; see web_actions.h. Every check is made before anything is
// written; the member store is changed as vornactl changes it, a confirmation and a
// decision are written beside the daemon's own records for it to carry out.
#include "control/web_actions.h"

#include <ctime>
#include <sstream>

#include "control/held_admin.h"
#include "control/list_admin.h"
#include "crypto/unsubscribe_token.h"
#include "lists/bounce_handling.h"
#include "lists/held_posts.h"
#include "lists/subscriptions.h"
#include "platform/files.h"

namespace vorna {

namespace {

// Checks the keyed links the web pages receive and then either describes what a link would do or
// does it. Each View function and its action share one Check helper, so both accept and refuse the
// same links. That helper reads the stored list through the configuration path and the secret or
// pending records from the data directory. An unsubscribe changes the member store directly and
// then leaves a note for the daemon. A confirmation or a moderation decision is written as a
// record beside the daemon's own, and the daemon is asked to check its lists. Each action checks
// the current state again, so a repeated call reports nothing to do instead of acting twice.
constexpr const char* kDecidedBy = "vorna-web";
constexpr const char* kBadConfirmation =
    "This confirmation link is not valid: it is unknown, used or expired.";
constexpr const char* kConfirmationWaiting =
    "This confirmation has been given already and is being carried out.";
constexpr const char* kNoLongerHeld =
    "This post is no longer held: it was decided already or has expired.";

// Builds a result from an outcome and a message that the page shows as plain text.
WebActionResult Result(WebActionOutcome outcome, std::string message) {
    return WebActionResult{outcome, std::move(message)};
}

// Gives one message for any link that fails its checks, so the page does not say which check
// failed.
WebActionResult Invalid() {
    return Result(WebActionOutcome::kInvalid,
                  "This link is not valid: it is incomplete, altered, or for another list.");
}

// ---- one-click unsubscribe ----

struct CheckedUnsubscribe {
    UnsubscribeToken token;
    std::optional<StoredListView> list;  // nothing: the list is gone
};

// Why a token was refused, for the page: a link made with a key since replaced is told
// apart from a broken one (it was good once; another way out is named).
std::string RefusedTokenText(UnsubscribeTokenCheck check) {
    // Only a token signed with a replaced key gets its own text; every other refusal, malformed or
    // not, reads like a broken link.
    if (check == UnsubscribeTokenCheck::kOtherKey)
        return "This link is from before the list server's key was changed and no longer "
               "works. Use the link of a newer message from the list, or unsubscribe by mail.";
    return Invalid().message;
}

// Returns nothing only when the token itself is refused, with the reason in refused if asked for.
// A good token whose list is gone still returns, with an empty list, so the caller can name the
// list from the token.
std::optional<CheckedUnsubscribe> CheckUnsubscribe(const WebActionContext& context,
                                                   std::string_view token,
                                                   std::string* refused = nullptr) {
    std::string secret = ReadBounceSecret(DataDirectoryOfConfig(context.configPath));
    UnsubscribeTokenCheck check = UnsubscribeTokenCheck::kMalformed;
    std::optional<UnsubscribeToken> read = ReadUnsubscribeToken(secret, token, &check);
    if (!read) {
        if (refused != nullptr) *refused = RefusedTokenText(check);
        return std::nullopt;
    }
    // The address is passed along with the list, so the stored view can say whether this address
    // is still a member.
    CheckedUnsubscribe checked{*read,
                               ReadStoredList(context.configPath, read->list, read->address)};
    return checked;
}

// ---- confirmations ----

struct CheckedConfirmation {
    std::string list;  // as stored
    std::string directory;
    std::optional<PendingConfirmation> pending;
    bool waiting = false;  // confirmed on the web already, not yet carried out
};

// Returns nothing when the list is unknown, the code is malformed, or there is neither a pending
// request nor a web confirmation waiting. The result uses the list name as stored, not as written
// in the URL, for its paths and texts.
std::optional<CheckedConfirmation> CheckConfirmation(const WebActionContext& context,
                                                     std::string_view list, std::string_view code) {
    std::optional<StoredListView> stored = ReadStoredList(context.configPath, list, {});
    // A code is hexadecimal digits; nothing else may reach a file name below.
    if (!stored || code.size() != kConfirmationCodeLength ||
        code.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::nullopt;
    CheckedConfirmation checked;
    checked.list = stored->name;
    checked.directory = DataDirectoryOfConfig(context.configPath);
    // The current time is passed so that an expired request is not found and the link counts as
    // invalid.
    checked.pending = FindPendingConfirmation(checked.directory, checked.list, code,
                                              static_cast<int64_t>(std::time(nullptr)));
    // After a web confirmation, a later call can still find a request file named by the code in
    // the web confirmation folder while the daemon works. That case is reported as waiting, not as
    // invalid.
    if (!checked.pending) {
        checked.waiting = FileExists(WebConfirmDirectory(checked.directory, checked.list) +
                                     std::string(code) + ".req");
        if (!checked.waiting) return std::nullopt;
    }
    return checked;
}

// Builds the sentence shown both before and after confirming, so the page and the result describe
// the same change.
std::string ConfirmationText(const PendingConfirmation& p, const std::string& list) {
    return p.subscribe ? "Subscribe " + p.address + " to the list " + list + "."
                       : "Unsubscribe " + p.address + " from the list " + list + ".";
}

// ---- moderation ----

struct CheckedHeld {
    std::string list;
    std::string folder;
    std::optional<HeldPost> post;  // nothing: no longer held
    std::optional<HeldDecision> decided;
};

// Returns nothing for an unknown list, a token with no id, or a token whose key check fails
// against the post it names. A post that is no longer found returns with an empty post.
std::optional<CheckedHeld> CheckHeld(const WebActionContext& context, std::string_view list,
                                     std::string_view token) {
    std::optional<StoredListView> stored = ReadStoredList(context.configPath, list, {});
    // An empty id means the token could not be read; this is checked together with the list so
    // that both failures give the same refusal.
    std::string id = HeldIdOfToken(token);
    if (!stored || id.empty()) return std::nullopt;
    std::string directory = DataDirectoryOfConfig(context.configPath);
    CheckedHeld checked;
    checked.list = stored->name;
    checked.folder = HeldDirectory(directory, checked.list);
    checked.post = FindHeldPost(checked.folder, id);
    // A post decided and carried out is gone with what its token was made over: such a
    // token cannot be told from a made-up one, and changes nothing either way.
    if (!checked.post) return checked;
    // The key check covers the secret, the stored list name and the held post, so a token from
    // another list or post fails here.
    if (!HeldTokenMatches(ReadBounceSecret(directory), checked.list, *checked.post, token))
        return std::nullopt;
    // Any decision already recorded is read so that a second decision is not written over it.
    checked.decided = ReadHeldDecision(checked.folder, id);
    return checked;
}

// Approve and reject map directly. Discard, and any value outside the three names, falls through
// to a discard.
HeldAction ActionOf(ModerationChoice choice) {
    switch (choice) {
        case ModerationChoice::kApprove:
            return HeldAction::kApprove;
        case ModerationChoice::kReject:
            return HeldAction::kReject;
        case ModerationChoice::kDiscard:
            break;
    }
    return HeldAction::kDiscard;
}

}  // namespace

// Changes nothing. The refusal text is written straight into view.what, and valid stays false
// unless the list exists and the address is still a member.
WebActionView ViewUnsubscribe(const WebActionContext& context, std::string_view token) {
    WebActionView view;
    std::optional<CheckedUnsubscribe> checked = CheckUnsubscribe(context, token, &view.what);
    if (!checked) return view;
    // When the list is gone, the name comes from the token so the page can still say which list
    // the link was for.
    view.list = checked->list ? checked->list->name : checked->token.list;
    view.address = checked->token.address;
    view.valid = checked->list && checked->list->member;
    view.what = view.valid ? "Unsubscribe " + view.address + " from the list " + view.list + "."
                           : view.address + " is not a member of the list " + view.list +
                                 " (any more): there is nothing to do.";
    return view;
}

// Checks the token and membership again instead of trusting an earlier view, because the member
// may have left in the meantime.
WebActionResult Unsubscribe(const WebActionContext& context, std::string_view token) {
    std::string refused;
    std::optional<CheckedUnsubscribe> checked = CheckUnsubscribe(context, token, &refused);
    if (!checked) return Result(WebActionOutcome::kInvalid, refused);
    const UnsubscribeToken& t = checked->token;
    if (!checked->list || !checked->list->member)
        return Result(WebActionOutcome::kNothingToDo,
                      t.address + " is not a member of the list " + t.list + " (any more).");
    // These streams collect the output of the store and daemon calls; nothing from them reaches
    // the result.
    std::ostringstream out;
    std::ostringstream err;
    // Only kRemoved counts as done. A removal that finds no member or no list, because the state
    // changed after the check above, is reported as nothing to do, as the check itself would
    // report it.
    switch (RemoveMemberFromStore(context.configPath, checked->list->name, t.address, out, err)) {
        case MemberRemoval::kRemoved:
            // The daemon logs it and sends the notices an UNSUBSCRIBE sends; without the
            // note (a full disk) the member has left all the same.
            if (NoteWebDeparture(DataDirectoryOfConfig(context.configPath), checked->list->name,
                                 t.address))
                AskDaemonToCheckLists(context.configPath, "the departure notices go out", out, err);
            return Result(
                WebActionOutcome::kDone,
                t.address + " has been unsubscribed from the list " + checked->list->name + ".");
        case MemberRemoval::kNotMember:
        case MemberRemoval::kNoList:
            return Result(WebActionOutcome::kNothingToDo,
                          t.address + " is not a member of the list " + t.list + " (any more).");
        case MemberRemoval::kFailed:
            break;
    }
    return Result(WebActionOutcome::kFailed,
                  "The change could not be saved; nothing was changed. Please try again later.");
}

// The order of checks sets the text shown: a bad link first, then a confirmation already waiting,
// then the change it would make. Only the last sets valid.
WebActionView ViewConfirmation(const WebActionContext& context, std::string_view list,
                               std::string_view code) {
    WebActionView view;
    std::optional<CheckedConfirmation> checked = CheckConfirmation(context, list, code);
    if (!checked) {
        view.what = kBadConfirmation;
        return view;
    }
    view.list = checked->list;
    if (!checked->pending) {
        view.what = kConfirmationWaiting;
        return view;
    }
    view.valid = true;
    view.address = checked->pending->address;
    view.what = ConfirmationText(*checked->pending, checked->list);
    return view;
}

// Invalid and waiting links change nothing. Otherwise the web confirmation is written before the
// daemon is asked, so the daemon finds the record when it checks.
WebActionResult Confirm(const WebActionContext& context, std::string_view list,
                        std::string_view code) {
    std::optional<CheckedConfirmation> checked = CheckConfirmation(context, list, code);
    if (!checked) return Result(WebActionOutcome::kInvalid, kBadConfirmation);
    if (!checked->pending) return Result(WebActionOutcome::kNothingToDo, kConfirmationWaiting);
    // Set when the confirmation was already written, for example by a second click before the
    // daemon acted. That click then reports nothing to do instead of done.
    bool already = false;
    if (!WriteWebConfirmation(checked->directory, checked->list, checked->pending->subscribe, code,
                              &already))
        return Result(WebActionOutcome::kFailed,
                      "The confirmation could not be saved; nothing was changed. Please try "
                      "again later.");
    if (already) return Result(WebActionOutcome::kNothingToDo, kConfirmationWaiting);
    std::ostringstream out;
    std::ostringstream err;
    // The result is not checked: the confirmation is stored already and the daemon finds it on its
    // next check.
    AskDaemonToCheckLists(context.configPath, "the confirmation is carried out", out, err);
    return Result(WebActionOutcome::kDone, "Your confirmation is being carried out: " +
                                               ConfirmationText(*checked->pending, checked->list) +
                                               " A message will tell you when it is done.");
}

// The checks run in order: invalid, no longer held, decided already, open. Only an open post gets
// valid and the description with sender, subject and hold reason.
WebActionView ViewModeration(const WebActionContext& context, std::string_view list,
                             std::string_view token) {
    WebActionView view;
    std::optional<CheckedHeld> checked = CheckHeld(context, list, token);
    if (!checked) {
        view.what = Invalid().message;
        return view;
    }
    view.list = checked->list;
    if (!checked->post) {
        view.what = kNoLongerHeld;
        return view;
    }
    view.address = checked->post->poster;
    if (checked->decided) {
        view.what = std::string("This post has been decided already (") +
                    HeldActionName(checked->decided->action) + "); it is being carried out.";
        return view;
    }
    view.valid = true;
    view.what = "A post to " + checked->list + " from " + checked->post->poster + ", subject \"" +
                checked->post->subject + "\", held (" + checked->post->reason +
                "): approve it, reject it (the poster is told) or discard it.";
    return view;
}

// Refuses an invalid token. Reports nothing to do for a post that is gone or already decided.
// Otherwise it records one decision and asks the daemon to carry it out.
WebActionResult Moderate(const WebActionContext& context, std::string_view list,
                         std::string_view token, ModerationChoice choice) {
    std::optional<CheckedHeld> checked = CheckHeld(context, list, token);
    if (!checked) return Invalid();
    if (!checked->post) return Result(WebActionOutcome::kNothingToDo, kNoLongerHeld);
    if (checked->decided)
        return Result(WebActionOutcome::kNothingToDo,
                      std::string("This post has been decided already (") +
                          HeldActionName(checked->decided->action) + ").");
    // The decision is marked as made from the web, so it can be told apart from one made another
    // way.
    HeldDecision decision;
    decision.action = ActionOf(choice);
    decision.by = kDecidedBy;
    std::ostringstream out;
    std::ostringstream err;
    // A non-zero return means the decision was not recorded. The daemon is then not asked, and the
    // page says to try again.
    if (DecideHeld(DataDirectoryOfConfig(context.configPath), checked->list, checked->post->id,
                   decision, out, err) != 0)
        return Result(WebActionOutcome::kFailed,
                      "The decision could not be saved; nothing was changed. Please try again "
                      "later.");
    // The result of this request is not checked: the decision is already recorded, and the message
    // only says what will happen.
    AskDaemonToCheckLists(context.configPath, "the decision is carried out", out, err);
    return Result(WebActionOutcome::kDone,
                  std::string("The post from ") + checked->post->poster + " will be " +
                      (choice == ModerationChoice::kApprove  ? "approved"
                       : choice == ModerationChoice::kReject ? "rejected"
                                                             : "discarded") +
                      ".");
}

}  // namespace vorna
