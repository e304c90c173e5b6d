// vornactl's side of the moderation queue: the held posts of a list, and an owner's
// decision on one. The decision is written beside the post and carried out by the daemon
// at the list's next check (which the caller asks for at once).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "lists/held_posts.h"

namespace vorna {

// "3d", "5h", "12m" or "40s": how long ago, in its largest whole unit.
std::string AgeText(int64_t seconds);

// vornactl held LIST: a line per held post, oldest first: its ID, age, poster, reason and
// subject. directory: the data directory (the configuration's), with its separator or empty.
int ShowHeld(const std::string& directory, const std::string& listName, std::ostream& out);

// vornactl approve|reject|discard LIST ID: the decision for the daemon; 0 when written.
int DecideHeld(const std::string& directory, const std::string& listName, const std::string& id,
               const HeldDecision& decision, std::ostream& out, std::ostream& err);

}  // namespace vorna
