// The platform clock: local time and the zone difference, from localtime_r.
#pragma once

#include "text/dates.h"

namespace vorna {

DateTime ReadLocalClock();

}  // namespace vorna
