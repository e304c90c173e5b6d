// Dates and times in the four forms the system writes: the mail Date: header, the log
// line, the syslog time stamp and the eight-digit date of archive file names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vorna {

struct DateTime {
    uint32_t year = 1970;
    uint32_t month = 1;  // 1 to 12
    uint32_t day = 1;    // 1 to 31
    uint32_t hour = 0;
    uint32_t minute = 0;
    uint32_t second = 0;
    uint32_t hundredths = 0;
    // Minutes to add to local time to get UTC (east of Greenwich is negative); -1 undefined.
    int32_t zone = -1;
    bool summerTime = false;
};

// The clock every form reads, once per call. Tests replace it with a fixed instant;
// an empty function restores the platform clock.
using DateClock = std::function<DateTime()>;
void SetDateClock(DateClock clock);
DateTime ReadDateClock();

// "10 Dec 2026 20:45:07 +0100"
std::string CurrentDateRFC822();
// "2026-12-10 20:45:07"
std::string LogTimestamp();
// Appends "Dec  1 09:05:00".
void SyslogTimestamp(std::string& text);
// Appends "20261210".
void AppendDateStamp(std::string& text);

std::string FormatRFC822(const DateTime& when);
std::string FormatLogTimestamp(const DateTime& when);

}  // namespace vorna
