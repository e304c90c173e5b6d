// The platform clock: local time and the zone difference, from localtime_r.
#pragma once

#include "platform/dates.h"

namespace vorna {

DateTime ReadLocalClock();

}  // namespace vorna
