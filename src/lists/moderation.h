// The moderation queue in the daemon: posts held for the owners (a moderated list's, and a
// non-member's where Nonsub is 3), the owners' notice with its token, and, at each list
// check, the decisions carried out (approved posts distributed, rejected ones answered,
// discarded ones deleted) and the posts that waited too long deleted with a notice.
#pragma once

#include <string>
#include <string_view>

#include "lists/held_posts.h"

namespace vorna {

struct ListRecord;

// The list's held-post folder in the daemon's data directory (the current one).
std::string ListHeldDirectory(const ListRecord& list);

// Keeps the post for the owners and sends them the notice. True once the post is safe on
// disk (its mailbox copy may then go); false, logged, when it could not be kept: it waits
// in the mailbox. Called with the list's lock held.
[[nodiscard]] bool HoldForOwners(ListRecord& list, std::string_view messagePath,
                                 const std::string& poster, const char* reason);

// At the list check, with the list's lock held: decisions carried out, old posts expired,
// broken-off holds cleared.
void ReviewHeldPosts(ListRecord& list);

// A decision by mail: the token names a held post of some list, and the requester must be
// an owner of that list. The decision is written and the list checked at once.
enum class MailDecision : uint8_t { kTaken, kNoSuchPost, kNotOwner, kStoreFailed };
MailDecision DecideByToken(std::string_view token, std::string_view requester,
                           const HeldDecision& decision, std::string& listName);

}  // namespace vorna
