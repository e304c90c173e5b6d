// The calendar of archive periods: month lengths, the delay in days of a period, the age of
// a collecting file, the wait until the daily check at 00:30, and the process-wide delta
// schedule in which only the first entry is counted down.
#pragma once

#include <cstdint>
#include <list>
#include <optional>

#include "platform/dates.h"

namespace vorna {

inline constexpr uint8_t kArchiveUnitDays = 0;
inline constexpr uint8_t kArchiveUnitMonths = 1;
inline constexpr uint32_t kCheckHour = 0;
inline constexpr uint32_t kCheckMinute = 30;

// 28 to 31; February has 29 days in every year divisible by 4.
uint32_t DaysInMonth(uint32_t year, uint32_t month);

// Days from today until the end of a period of n units: for months, the days left in this
// month after today plus the days of each of the next n months; for days (and any unit
// other than months), n. Capped at the largest signed 32-bit number.
int32_t PeriodDelayDays(const DateTime& today, uint32_t n, uint8_t unit);

// Whole units from the day a collecting file was started to today: days for unit 0, calendar
// months for unit 1, 0 for any other unit; never negative.
uint32_t PeriodAge(const DateTime& started, const DateTime& today, uint8_t unit);

// Days since 1 January 1970 of a calendar date (proleptic Gregorian).
int64_t DayNumber(uint32_t year, uint32_t month, uint32_t day);

// Milliseconds from now to the next daily check: 00:30 today while the time of day is at
// most 00:30, else 00:30 tomorrow.
int64_t MillisecondsUntilCheck(const DateTime& now);

// Entries ordered by due day; each delay counts from the due day of the entry before it.
// Not locked: its owner holds the schedule lock.
template <typename Item>
class DeltaSchedule {
  public:
    void Insert(Item item, int32_t delay) {
        auto it = entries_.begin();
        while (it != entries_.end() && delay >= it->delay) {
            delay -= it->delay;
            ++it;
        }
        if (it != entries_.end()) it->delay -= delay;
        entries_.insert(it, Entry{item, delay});
    }
    // Takes the item's entry out; its delay goes to the entry after it. False if absent.
    bool Remove(Item item) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->item != item) continue;
            int32_t delay = it->delay;
            it = entries_.erase(it);
            if (it != entries_.end()) it->delay += delay;
            return true;
        }
        return false;
    }
    // One day has passed: the first entry comes one day nearer.
    void CountDownOneDay() {
        if (!entries_.empty() && entries_.front().delay > 0) --entries_.front().delay;
    }
    // The first entry when it is due (delay 0), taken out.
    std::optional<Item> TakeDue() {
        if (entries_.empty() || entries_.front().delay > 0) return std::nullopt;
        Item item = entries_.front().item;
        entries_.pop_front();
        return item;
    }
    // Days until the item is due, counted through the entries before it; nothing if absent.
    std::optional<int64_t> DaysUntil(Item item) const {
        int64_t total = 0;
        for (const Entry& e : entries_) {
            total += e.delay;
            if (e.item == item) return total;
        }
        return std::nullopt;
    }
    bool Empty() const { return entries_.empty(); }
    void Clear() { entries_.clear(); }

  private:
    struct Entry {
        Item item;
        int32_t delay;
    };
    std::list<Entry> entries_;
};

}  // namespace vorna
