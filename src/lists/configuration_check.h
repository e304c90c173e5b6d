// The whole configuration checked as the daemon reads it, every problem in one pass:
// unknown keys, impossible values, unreadable lines, member entries that are no address,
// lists without owners, missing directories, language and canned files, remote mode
// without servers. vornactl check prints them; the daemon logs them at each load.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"

namespace vorna {

// Each problem is one sentence naming where it is ("list demo: ..."). programDirectory
// is where relative defaults of the mail root start.
std::vector<std::string> CheckConfiguration(const ConfigHandle& store, bool useText,
                                            std::string_view programDirectory);

// Settings that work but serve the members badly, one sentence each ("list demo: ..."):
// told by vornactl check and at each load, not counted as problems.
std::vector<std::string> ConfigurationAdvice(const ConfigHandle& store);

// Why the name cannot be a list's beside the global settings (their letters compared
// without regard to case): it is the administrator's account, whose command mail would
// also be distributed, or the forward directory of the mail store. Empty when it can.
std::string ListNameClash(std::string_view name, std::string_view adminName,
                          std::string_view forwardDirectory);

}  // namespace vorna
