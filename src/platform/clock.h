// The platform clock: local time and the zone difference, from localtime_r.
#pragma once

#include <ctime>

#include "platform/dates.h"

namespace vorna {

DateTime ReadLocalClock();
// The local date and time of a moment in seconds since 1970 (file times).
DateTime LocalDateTime(std::time_t seconds);

}  // namespace vorna
