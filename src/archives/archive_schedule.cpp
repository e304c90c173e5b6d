// The calendar of archive periods; see archive_schedule.h.
#include "archives/archive_schedule.h"

#include <limits>

namespace vorna {

// Date arithmetic for archive periods: PeriodDelayDays adds whole months with DaysInMonth (or
// takes n as days), PeriodAge subtracts DayNumber day counts or month counts, and
// MillisecondsUntilCheck gives the wait until the daily check time. The day and age counts are
// clamped to their types' ranges instead of wrapping.
uint32_t DaysInMonth(uint32_t year, uint32_t month) {
    static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 30;
    if (month == 2 && year % 4 == 0) return 29;
    return kDays[month - 1];
}

int32_t PeriodDelayDays(const DateTime& today, uint32_t n, uint8_t unit) {
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (unit != kArchiveUnitMonths) return static_cast<int32_t>(n > kMax ? kMax : n);
    // Example: today 20 January 2024 and n 1 gives 31 - 20 = 11, plus 29 for February 2024, so 40.
    int64_t days = static_cast<int64_t>(DaysInMonth(today.year, today.month)) - today.day;
    if (days < 0) days = 0;
    uint32_t year = today.year;
    uint32_t month = today.month;
    for (uint32_t i = 0; i < n && days < kMax; ++i) {
        if (++month > 12) {
            month = 1;
            ++year;
        }
        days += DaysInMonth(year, month);
    }
    return static_cast<int32_t>(days > kMax ? kMax : days);
}

int64_t DayNumber(uint32_t year, uint32_t month, uint32_t day) {
    // Howard Hinnant's days_from_civil.
    int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t m = month;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<int64_t>(day) - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 =
    // 0, so day 0 is that date.
    return era * 146097 + doe - 719468;
}

uint32_t PeriodAge(const DateTime& started, const DateTime& today, uint8_t unit) {
    int64_t age = 0;
    if (unit == kArchiveUnitDays) {
        age = DayNumber(today.year, today.month, today.day) -
              DayNumber(started.year, started.month, started.day);
    } else if (unit == kArchiveUnitMonths) {
        // Counts calendar months only, so 30 November to 1 January is 2; an unknown unit leaves
        // age 0.
        age = (static_cast<int64_t>(today.year) - started.year) * 12 +
              (static_cast<int64_t>(today.month) - started.month);
    }
    if (age <= 0) return 0;
    return age > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(age);
}

int64_t MillisecondsUntilCheck(const DateTime& now) {
    constexpr int64_t kDayMs = 24 * 3600 * 1000;
    int64_t sinceMidnight =
        ((static_cast<int64_t>(now.hour) * 60 + now.minute) * 60 + now.second) * 1000 +
        static_cast<int64_t>(now.hundredths) * 10;
    int64_t check = (static_cast<int64_t>(kCheckHour) * 60 + kCheckMinute) * 60 * 1000;
    if (sinceMidnight <= check) return check - sinceMidnight;
    // Past the check time the wait runs to the next day's check: one hour past it gives 23 hours.
    return kDayMs - sinceMidnight + check;
}

}  // namespace vorna
