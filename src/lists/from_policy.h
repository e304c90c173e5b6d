// Whether a post's From must be rewritten to the list's own: the seam through which the
// transport's DMARC look-up answers for an author domain (installed at start).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vorna {

// True when mail from this author domain needs the list's From (its DMARC policy is
// quarantine or reject, or cannot be known). *note is set, for the log, only when the
// policy could not be known.
using FromRewriteCheck = std::function<bool(std::string_view authorDomain, std::string* note)>;

// Replaces the check; an empty one restores the default, which says "needed" always.
void InstallFromRewriteCheck(FromRewriteCheck check);
[[nodiscard]] bool FromRewriteNeeded(std::string_view authorDomain, std::string* note = nullptr);

}  // namespace vorna
