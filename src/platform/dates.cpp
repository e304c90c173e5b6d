// The four date forms; each reads the clock once so all fields are of one instant.
#include "platform/dates.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/clock.h"

namespace vorna {

namespace {

// Indexed by month minus one, so month 1 gives "Jan" and month 12 gives "Dec".
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Guards clockOverride, because SetDateClock and the readers may run on different threads.
std::mutex clockMutex;
DateClock clockOverride;

// A month outside 1 to 12 falls back to index 0: month 0 or 13 both give "Jan".
const char* MonthName(uint32_t month) {
    return kMonthNames[(month >= 1 && month <= 12) ? month - 1 : 0];
}

// Writes only the last two decimal digits, zero-padded: 7 gives "07" and 123 gives "23".
void TwoDigits(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>('0' + (value / 10) % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// Four digits built from two pairs: 2026 gives "20" from 2026 / 100 and then "26" from 2026 % 100.
void Year(std::string& out, uint32_t year) {
    TwoDigits(out, year / 100);
    TwoDigits(out, year % 100);
}

void Time(std::string& out, const DateTime& when) {
    TwoDigits(out, when.hour);
    out += ':';
    TwoDigits(out, when.minute);
    out += ':';
    TwoDigits(out, when.second);
}

}  // namespace

void SetDateClock(DateClock clock) {
    std::lock_guard<std::mutex> hold(clockMutex);
    clockOverride = std::move(clock);
}

DateTime ReadDateClock() {
    {
        std::lock_guard<std::mutex> hold(clockMutex);
        // The override is called with the mutex still held, so a concurrent SetDateClock waits
        // until it returns; an empty function falls through to the platform clock.
        if (clockOverride) return clockOverride();
    }
    return ReadLocalClock();
}

std::string FormatRFC822(const DateTime& when) {
    std::string out;
    TwoDigits(out, when.day);
    out += ' ';
    out += MonthName(when.month);
    out += ' ';
    Year(out, when.year);
    out += ' ';
    Time(out, when);
    out += ' ';
    if (when.zone == 0) {
        out += "GMT";
    } else if (when.zone != -1) {
        // The sign is flipped because zone is what you add to local time to get UTC: zone -60 (one
        // hour east) gives abs 60, then '+', "01" and "00", so "+0100".
        uint32_t minutes = static_cast<uint32_t>(std::abs(when.zone));
        out += when.zone < 0 ? '+' : '-';
        TwoDigits(out, minutes / 60);
        TwoDigits(out, minutes % 60);
    }
    return out;
}

std::string FormatLogTimestamp(const DateTime& when) {
    std::string out;
    Year(out, when.year);
    out += '-';
    TwoDigits(out, when.month);
    out += '-';
    TwoDigits(out, when.day);
    out += ' ';
    Time(out, when);
    return out;
}

std::string CurrentDateRFC822() {
    return FormatRFC822(ReadDateClock());
}

std::string LogTimestamp() {
    return FormatLogTimestamp(ReadDateClock());
}

void SyslogTimestamp(std::string& text) {
    DateTime when = ReadDateClock();
    text += MonthName(when.month);
    text += ' ';
    // The day is padded with a space rather than a zero, as in "Dec  1": day 1 gives ' ' then '1',
    // and day 12 gives '1' then '2'.
    text += when.day < 10 ? ' ' : static_cast<char>('0' + (when.day / 10) % 10);
    text += static_cast<char>('0' + when.day % 10);
    text += ' ';
    Time(text, when);
}

// Appends year, month and day with no separators, e.g. "20261210".
void AppendDateStamp(std::string& text) {
    DateTime when = ReadDateClock();
    Year(text, when.year);
    TwoDigits(text, when.month);
    TwoDigits(text, when.day);
}

}  // namespace vorna
