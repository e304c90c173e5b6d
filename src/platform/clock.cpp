// Local time with the zone taken from tm_gmtoff (seconds east of UTC).
#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

namespace vorna {

DateTime LocalDateTime(int64_t epochSeconds) {
    time_t seconds = static_cast<time_t>(epochSeconds);
    tm local{};
    localtime_r(&seconds, &local);
    DateTime when;
    when.year = static_cast<uint32_t>(local.tm_year + 1900);
    when.month = static_cast<uint32_t>(local.tm_mon + 1);
    when.day = static_cast<uint32_t>(local.tm_mday);
    when.hour = static_cast<uint32_t>(local.tm_hour);
    when.minute = static_cast<uint32_t>(local.tm_min);
    // tm_sec can be 60 during a leap second; it is held at 59.
    when.second = static_cast<uint32_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    // tm_gmtoff is seconds east of UTC, so it is negated and turned into minutes: UTC+2 (7200)
    // gives -120. The result is then held within -780..720.
    int32_t zone = static_cast<int32_t>(-local.tm_gmtoff / 60);
    if (zone < -780) zone = -780;
    if (zone > 720) zone = 720;
    when.zone = zone;
    when.summerTime = local.tm_isdst > 0;
    return when;
}

DateTime ReadLocalClock() {
    timeval now{};
    gettimeofday(&now, nullptr);
    DateTime when = LocalDateTime(now.tv_sec);
    // tv_usec / 10000 gives 0..99.
    when.hundredths = static_cast<uint32_t>(now.tv_usec / 10000);
    return when;
}

}  // namespace vorna
