// The request limits: a burst is served, a flood refused, the bucket fills again, and
// clients do not share one.
#include "web/rate_limiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorna {
namespace {

TEST(RateLimiter, ServesABurstThenRefusesUntilTheBucketFills) {
    // With these numbers a fresh client may take five at once and then gets about two more per
    // second: five takes at the same instant pass and the sixth is refused.
    RateLimiter limiter({2, 5});
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Take("a", start)) << i;
    EXPECT_FALSE(limiter.Take("a", start));
    EXPECT_TRUE(limiter.Take("b", start)) << "another client has its own bucket";
    // Half a second at two per second earns one token, so this take passes; by 600 ms only 0.2
    // more has come, so the next one is refused.
    EXPECT_TRUE(limiter.Take("a", start + std::chrono::milliseconds(500)));
    EXPECT_FALSE(limiter.Take("a", start + std::chrono::milliseconds(600)));
    EXPECT_TRUE(limiter.Take("a", start + std::chrono::seconds(100)));
}

TEST(RateLimiter, ForgetsQuietClientsWhenItsTableIsFull) {
    // The second argument bounds the table at three clients, yet five distinct clients each get
    // their first token, so a full table makes room instead of refusing newcomers.
    RateLimiter limiter({1, 2}, 3);
    auto start = std::chrono::steady_clock::now();
    for (const char* c : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(limiter.Take(c, start));
    // A busy client keeps its empty bucket while others come and go.
    EXPECT_TRUE(limiter.Take("e", start));
    // "e" spent its two tokens here and just above, and is still in the table, so its empty bucket
    // refuses it.
    EXPECT_FALSE(limiter.Take("e", start));
}

TEST(RateLimiter, ZeroMeansNoLimit) {
    RateLimiter limiter({0, 0});
    // Take without a time point reads the clock itself.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.Take("a"));
}

TEST(WorkSlots, AreGivenBackAndWaitedFor) {
    WorkSlots slots(2);
    EXPECT_TRUE(slots.TryTake());
    EXPECT_TRUE(slots.TryTake());
    EXPECT_FALSE(slots.TryTake());
    // Both slots are held and nobody gives one back within 20 ms, so the wait times out.
    EXPECT_FALSE(slots.TakeWithin(std::chrono::milliseconds(20)));
    std::thread giver([&slots] { slots.Give(); });
    EXPECT_TRUE(slots.TakeWithin(std::chrono::seconds(30))) << "a waiter gets the slot given back";
    giver.join();
    EXPECT_FALSE(slots.TryTake());
}

// The last entry of the forwarded-for list is used only when the peer is a loopback address; a
// remote peer gets its own address even with the header still set.
TEST(ClientOf, BelievesForwardedForOnlyFromAProxyOnThisMachine) {
    HttpRequest request;
    request.peer = "127.0.0.1";
    request.forwardedFor = "10.0.0.9, 198.51.100.7";
    EXPECT_EQ(ClientOf(request), "198.51.100.7");
    request.peer = "203.0.113.5";
    EXPECT_EQ(ClientOf(request), "203.0.113.5");
    request.peer = "::1";
    request.forwardedFor = "";
    EXPECT_EQ(ClientOf(request), "::1");
}

}  // namespace
}  // namespace vorna
