// The platform clock: local time and the zone difference, from localtime_r.
#pragma once

#include <cstdint>

#include "platform/dates.h"

namespace vorna {

DateTime ReadLocalClock();
// The local time of a moment in seconds since 1970 (hundredths 0).
DateTime LocalDateTime(int64_t epochSeconds);

}  // namespace vorna
