// The daemon's counts for monitoring: kept across a restart through their file, and a
// damaged file never puts a line of its own into the metrics.
#include "platform/counters.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using test::TempDir;

TEST(Counters, ContinueFromTheirFileAfterARestart) {
    TempDir dir;
    std::string path = dir.Path() + "/vorna.counters";
    std::string posts = CounterName("test_posts_total", "list", "friends");
    uint64_t before = CounterSnapshot()[posts];
    CountUp(posts, 3);
    CountUp("test_taken_total");
    ASSERT_TRUE(SaveCounters(path));
    EXPECT_FALSE(CountersChanged());
    std::string text;
    ASSERT_TRUE(ReadWholeRegularFile(path, text));
    std::map<std::string, uint64_t> saved = ParseCounters(text);
    EXPECT_EQ(saved[posts], before + 3);
    // A second process adds what the file holds to its own counts.
    ASSERT_TRUE(LoadCounters(path));
    EXPECT_EQ(CounterSnapshot()[posts], 2 * (before + 3));
}

TEST(Counters, LabelValuesAreEscapedAndBadLinesSkipped) {
    EXPECT_EQ(CounterName("m", "list", "a\"b\\c d"), "m{list=\"a\\\"b\\\\c_d\"}");
    std::map<std::string, uint64_t> counts = ParseCounters(
        "good_total 5\n"
        "also_good{list=\"x\"} 7\n"
        "# HELP injected text\n"
        "bad name 3\n"
        "1starts_with_digit 2\n"
        "negative -1\n"
        "open{list=\"x\" 4\n"
        "no_value\n");
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts["good_total"], 5u);
    EXPECT_EQ(counts["also_good{list=\"x\"}"], 7u);
}

}  // namespace
}  // namespace vorna
