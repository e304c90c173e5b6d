// Requests a client may make: a bucket of tokens per client address that fills at a steady
// rate, so a burst is served and a flood is refused (429) without holding a thread. The
// table of clients is bounded: the quietest are forgotten first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/http_server.h"

namespace vorna {

// The client a request counts against: the peer, or, from a proxy on this machine, the
// last address of X-Forwarded-For (the one that proxy saw).
std::string ClientOf(const HttpRequest& request);

struct RateLimit {
    double perSecond = 0;  // 0: no limit
    double burst = 0;
};

class RateLimiter {
  public:
    explicit RateLimiter(RateLimit limit, size_t clients = 10000);
    // Takes one token of the client's bucket; false when it is empty.
    bool Take(const std::string& client,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  private:
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point filledAt;
    };
    RateLimit limit_;
    size_t clients_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

// Limits the work done at one time (searches): a slot is held while the work runs, and a
// request waits a little for one rather than be refused at the first crowd.
class WorkSlots {
  public:
    explicit WorkSlots(unsigned slots) : free_(slots) {}
    bool TryTake() { return TakeWithin(std::chrono::milliseconds(0)); }
    // False when no slot came free within the time.
    bool TakeWithin(std::chrono::milliseconds wait);
    void Give();

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned free_;
};

}  // namespace vorna
