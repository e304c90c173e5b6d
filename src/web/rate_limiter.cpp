/*
 * Decides whom a request counts against and whether it may go on. ClientOf picks the client
 * address, and RateLimiter keeps a token bucket per client under one mutex. WorkSlots is a
 * counting semaphore built from a mutex and a condition variable. Buckets refill lazily, only when
 * their client asks again, from the time since their last fill. A slot taken with TryTake or
 * TakeWithin must be returned with Give.
 */
#include "web/rate_limiter.h"

#include <algorithm>

#include "platform/listening_socket.h"

namespace vorna {

namespace {

// Cuts blanks and tabs from both ends; text that is all blanks gives "".
std::string Trimmed(std::string_view text) {
    size_t start = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t");
    return start == std::string_view::npos ? std::string()
                                           : std::string(text.substr(start, end - start + 1));
}

}  // namespace

std::string ClientOf(const HttpRequest& request) {
    if (!request.forwardedFor.empty() && IsLoopbackText(request.peer)) {
        size_t comma = request.forwardedFor.rfind(',');
        std::string last = Trimmed(comma == std::string::npos
                                       ? std::string_view(request.forwardedFor)
                                       : std::string_view(request.forwardedFor).substr(comma + 1));
        if (!last.empty() && last.size() <= 64) return last;
    }
    return request.peer;
}

RateLimiter::RateLimiter(RateLimit limit, size_t clients) : limit_(limit), clients_(clients) {}

// With perSecond at 0 or below there is no limit: every request passes without touching the table
// or the lock.
bool RateLimiter::Take(const std::string& client, std::chrono::steady_clock::time_point now) {
    if (limit_.perSecond <= 0) return true;
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = buckets_.find(client);
    if (found == buckets_.end()) {
        // A new client arrives while the table is full. Every bucket that would be full by now is
        // dropped; if none would be, the entry the map iterates first is dropped.
        if (buckets_.size() >= clients_) {
            // Full buckets belong to clients that have been quiet: forget those first.
            for (auto it = buckets_.begin(); it != buckets_.end();) {
                double seconds = std::chrono::duration<double>(now - it->second.filledAt).count();
                if (it->second.tokens + seconds * limit_.perSecond >= limit_.burst)
                    it = buckets_.erase(it);
                else
                    ++it;
            }
            if (buckets_.size() >= clients_) buckets_.erase(buckets_.begin());
        }
        // A new client starts with a full burst of tokens.
        found = buckets_.emplace(client, Bucket{limit_.burst, now}).first;
    }
    Bucket& bucket = found->second;
    // Refills for the time since the last fill, capped at burst; a clock reading earlier than
    // filledAt adds nothing. With perSecond 2 and burst 10, a bucket at 0 tokens asked again 1.5 s
    // later has 3, passes, and keeps 2.
    double seconds = std::chrono::duration<double>(now - bucket.filledAt).count();
    bucket.tokens =
        std::min(limit_.burst, bucket.tokens + std::max(0.0, seconds) * limit_.perSecond);
    bucket.filledAt = now;
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

// Waits up to the given time for a free slot. The predicate rechecks the count, which covers
// spurious wakeups and a slot taken first by another waiter. A zero wait checks only once.
bool WorkSlots::TakeWithin(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!freed_.wait_for(hold, wait, [this] { return free_ > 0; })) return false;
    --free_;
    return true;
}

// The count rises under the lock, and one waiter is woken after the lock is released.
void WorkSlots::Give() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++free_;
    }
    freed_.notify_one();
}

}  // namespace vorna
