// Loading the global settings: "$SYS" is read, the values that depend on the machine are
// worked out, and one snapshot is published for every module (settings/global_settings.h).
#pragma once

#include <string_view>

#include "platform/log.h"
#include "settings/global_settings.h"

namespace vorna {

// The configuration store every load opens (set once at the start).
void SetSettingsStore(std::string_view name, bool useText);

// Reads the settings from the program's store, sets the log targets and publishes the
// snapshot.
void LoadGlobalSettings(const LogIdentity& identity, bool extraDetail);

// The directory the settings take as the program's (tests name their own).
void SetSettingsProgramDirectory(std::string_view directory);

}  // namespace vorna
