// The calendar of archive periods: month lengths, period delays in days and months, the
// age of a collecting file, the wait until 00:30, and the delta schedule.
#include "archives/archive_schedule.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vorna {
namespace {

// Builds a DateTime for a date, at noon unless an hour and minute are given. Only these five
// fields are set.
DateTime Day(uint32_t year, uint32_t month, uint32_t day, uint32_t hour = 12, uint32_t minute = 0) {
    DateTime d;
    d.year = year;
    d.month = month;
    d.day = day;
    d.hour = hour;
    d.minute = minute;
    return d;
}

// DaysInMonth is checked against the table for a common year. February has 29 days in every year
// divisible by four, and 2100 is included because the function applies no century rule.
TEST(ArchiveCalendar, MonthLengthsWithALeapDayEveryFourthYear) {
    const uint32_t expected[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (uint32_t m = 1; m <= 12; ++m) EXPECT_EQ(DaysInMonth(2027, m), expected[m - 1]) << m;
    EXPECT_EQ(DaysInMonth(2028, 2), 29u);
    EXPECT_EQ(DaysInMonth(2100, 2), 29u);  // no century rule
    EXPECT_EQ(DaysInMonth(2026, 2), 28u);
}

// One row of the delay table: the current moment, the period length n, its unit, and the days
// PeriodDelayDays must return. The rows show that unit 1 counts months, while 0 or any other value
// counts plain days.
struct DelayCase {
    const char* name;
    DateTime today;
    uint32_t n;
    uint8_t unit;
    int32_t days;
};
// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const DelayCase& c, std::ostream* os) {
    *os << c.name;
}

class PeriodDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(PeriodDelay, CountsDaysToTheEndOfThePeriod) {
    const DelayCase& c = GetParam();
    EXPECT_EQ(PeriodDelayDays(c.today, c.n, c.unit), c.days);
}

// Worked rows: from 28 February 2027, one month is 0 days left in February plus March's 31, giving
// 31. From 31 January 2028 it is 0 plus leap February's 29. From 31 December, two months is 0 + 31
// + 28 = 59. Zero months from 10 December is the rest of December, 31 - 10 = 21. Four billion days
// overflows int32_t and is capped at 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeriodDelay,
    ::testing::Values(DelayCase{"seven days", Day(2026, 12, 1), 7, 0, 7},
                      DelayCase{"zero days", Day(2026, 12, 1), 0, 0, 0},
                      DelayCase{"other unit counts days", Day(2026, 12, 1), 5, 9, 5},
                      // 11 days left in January, then February's 28: the 28th of February.
                      DelayCase{"one month from 20 January", Day(2027, 1, 20), 1, 1, 39},
                      DelayCase{"from the last day of February", Day(2027, 2, 28), 1, 1, 31},
                      DelayCase{"leap February", Day(2028, 1, 31), 1, 1, 29},
                      DelayCase{"over the year's end", Day(2026, 12, 31), 2, 1, 59},
                      DelayCase{"zero months: end of this month", Day(2026, 12, 10), 0, 1, 21},
                      DelayCase{"huge interval is capped", Day(2026, 1, 1), 4000000000u, 0,
                                2147483647}));

// One row of the age table: when the collecting file started, today, the unit, and the whole units
// PeriodAge must return.
struct AgeCase {
    const char* name;
    DateTime started;
    DateTime today;
    uint8_t unit;
    uint32_t age;
};
void PrintTo(const AgeCase& c, std::ostream* os) {
    *os << c.name;
}

class CollectingFileAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(CollectingFileAge, CountsWholeUnits) {
    const AgeCase& c = GetParam();
    EXPECT_EQ(PeriodAge(c.started, c.today, c.unit), c.age);
}

// Days are counted across month ends: 28 November to 3 December is 2 + 3 = 5, and 28 February to 1
// March 2028 is 2 because of the leap day. Months compare only year and month, so 31 January to 1
// February is 1. A start after today gives 0, and unlike PeriodDelayDays an unknown unit gives 0
// rather than days.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectingFileAge,
    ::testing::Values(AgeCase{"same day", Day(2026, 12, 1), Day(2026, 12, 1, 23), 0, 0},
                      AgeCase{"days across months", Day(2026, 11, 28), Day(2026, 12, 3), 0, 5},
                      AgeCase{"days across a leap day", Day(2028, 2, 28), Day(2028, 3, 1), 0, 2},
                      AgeCase{"future start is 0", Day(2027, 1, 1), Day(2026, 12, 1), 0, 0},
                      AgeCase{"months ignore the day", Day(2027, 1, 31), Day(2027, 2, 1), 1, 1},
                      AgeCase{"months across years", Day(2026, 11, 5), Day(2027, 2, 5), 1, 3},
                      AgeCase{"other unit is 0", Day(2026, 1, 1), Day(2026, 12, 1), 7, 0}));

// At 00:00 the check is 30 minutes away, and exactly at 00:30 it is due now. One minute later the
// wait is 23 h 59 min for the next day's check, and at noon it is 12 h 30 min.
TEST(ArchiveCalendar, TheCheckIsAtHalfPastMidnight) {
    EXPECT_EQ(MillisecondsUntilCheck(Day(2026, 12, 1, 0, 0)), 30 * 60 * 1000);
    EXPECT_EQ(MillisecondsUntilCheck(Day(2026, 12, 1, 0, 30)), 0);
    EXPECT_EQ(MillisecondsUntilCheck(Day(2026, 12, 1, 0, 31)), (24 * 60 - 1) * 60 * 1000);
    EXPECT_EQ(MillisecondsUntilCheck(Day(2026, 12, 1, 12, 0)), (12 * 60 + 30) * 60 * 1000);
}

TEST(DeltaSchedule, OnlyTheFirstEntryIsCountedDownAndOrderHolds) {
    DeltaSchedule<int> s;
    // In delay order the entries are 2, 1, 3, 4, due after 2, 5, 5 and 9 days.
    s.Insert(1, 5);
    s.Insert(2, 2);
    s.Insert(3, 5);  // after 1: equal delays keep their order
    s.Insert(4, 9);
    EXPECT_EQ(s.DaysUntil(1), 5);
    EXPECT_EQ(s.DaysUntil(2), 2);
    EXPECT_EQ(s.DaysUntil(3), 5);
    EXPECT_EQ(s.DaysUntil(4), 9);
    ASSERT_TRUE(s.Remove(1));
    EXPECT_EQ(s.DaysUntil(3), 5);  // its delay went to the entry after it
    EXPECT_FALSE(s.Remove(1));
    // Ten days are counted down, and after each one every entry now due is taken. Item 1 was
    // removed, so 3 still falls on day 5.
    std::vector<std::pair<int, int>> taken;  // (day, item)
    for (int day = 1; day <= 10; ++day) {
        s.CountDownOneDay();
        while (auto due = s.TakeDue()) taken.push_back({day, *due});
    }
    EXPECT_EQ(taken, (std::vector<std::pair<int, int>>{{2, 2}, {5, 3}, {9, 4}}));
    EXPECT_TRUE(s.Empty());
    // An entry inserted with a zero delay is due without any count-down.
    s.Insert(7, 0);
    EXPECT_EQ(s.TakeDue(), 7);  // due at the next look
}

}  // namespace
}  // namespace vorna
