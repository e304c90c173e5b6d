// vornactl held, approve, reject, discard; see held_admin.h.
#include "control/held_admin.h"

#include <ctime>

namespace vorna {

// The value is cut to its largest whole unit, not rounded. For example, 7265 s gives 7265/3600 =
// 2, so "2h"; 86399 s gives "23h"; 86400 s gives "1d". A negative age, such as a held time ahead
// of this clock, shows as "0s".
std::string AgeText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds >= 86400) return std::to_string(seconds / 86400) + "d";
    if (seconds >= 3600) return std::to_string(seconds / 3600) + "h";
    if (seconds >= 60) return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds) + "s";
}

// IDs whose records cannot be read come first, bare, so they are not hidden. Ages are measured
// from one reading of the clock. The exit is 0 whether or not anything is held.
int ShowHeld(const std::string& directory, const std::string& listName, std::ostream& out) {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::vector<std::string> unreadable;
    std::vector<HeldPost> posts = HeldPosts(HeldDirectory(directory, listName), &unreadable);
    for (const std::string& id : unreadable) out << id << "  (its record cannot be read)\n";
    for (const HeldPost& post : posts)
        out << post.id << "  " << AgeText(now - post.held) << "  " << post.poster << "  "
            << post.reason << "  " << post.subject << "\n";
    if (posts.empty() && unreadable.empty()) out << "No post of " << listName << " is held.\n";
    return 0;
}

// Three steps run in order: the post must exist, it must not already be decided, and then the
// decision is written. A second decision is refused rather than overwriting the first, so the
// first stands until the daemon acts on it. The not-found message echoes at most 64 characters of
// the given ID.
int DecideHeld(const std::string& directory, const std::string& listName, const std::string& id,
               const HeldDecision& decision, std::ostream& out, std::ostream& err) {
    std::string folder = HeldDirectory(directory, listName);
    std::optional<HeldPost> post = FindHeldPost(folder, id);
    if (!post) {
        err << "vornactl: no held post " << id.substr(0, 64) << " of " << listName
            << " (vornactl held " << listName << " shows them)\n";
        return 1;
    }
    if (std::optional<HeldDecision> earlier = ReadHeldDecision(folder, id)) {
        err << "vornactl: held post " << id << " is decided already ("
            << HeldActionName(earlier->action) << "); it goes at the daemon's next check\n";
        return 1;
    }
    if (!WriteHeldDecision(folder, id, decision)) {
        err << "vornactl: the decision for " << id << " could not be written; nothing changed\n";
        return 1;
    }
    // The accept-list clause appears only when the decision carries accept.
    out << "Held post " << id << " from " << post->poster << ": " << HeldActionName(decision.action)
        << (decision.accept ? ", and " + post->poster + " joins the accept list" : "") << ".\n";
    return 0;
}

}  // namespace vorna
