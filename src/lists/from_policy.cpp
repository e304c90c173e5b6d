// The From rewrite seam; see from_policy.h.
#include "lists/from_policy.h"

#include <memory>
#include <mutex>
#include <utility>

namespace vorna {

namespace {

std::mutex checkLock;  // guards installed
std::shared_ptr<const FromRewriteCheck> installed;

}  // namespace

void InstallFromRewriteCheck(FromRewriteCheck check) {
    // An empty check is stored as null, so FromRewriteNeeded falls back to answering true; the
    // copy is built before taking the lock.
    auto next = check ? std::make_shared<const FromRewriteCheck>(std::move(check)) : nullptr;
    std::lock_guard<std::mutex> hold(checkLock);
    installed = std::move(next);
}

bool FromRewriteNeeded(std::string_view authorDomain, std::string* note) {
    // The pointer is copied under the lock and called outside it, so a concurrent install cannot
    // destroy a check while it runs.
    std::shared_ptr<const FromRewriteCheck> check;
    {
        std::lock_guard<std::mutex> hold(checkLock);
        check = installed;
    }
    if (!check) return true;
    return (*check)(authorDomain, note);
}

}  // namespace vorna
