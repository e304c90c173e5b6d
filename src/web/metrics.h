// "/metrics" in the Prometheus text format: the delivery queue as it is now (read from its
// journals), the daemon's counts (its counters file), held posts per list, and whether the
// daemon runs. Lists are named; no member's address appears.
#pragma once

#include <string>

#include "web/site_settings.h"

namespace vorna {

std::string MetricsText(const SiteSettings& site, int64_t now);

}  // namespace vorna
