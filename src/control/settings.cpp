// Global settings. Until the configuration store is in place this applies the defaults
// and says which file it would read.
#include "control/settings.h"

#include "control/process.h"
#include "lists/list_table.h"
#include "platform/files.h"

namespace vorna {

void LoadGlobalSettings(const LogIdentity& identity, bool extraDetail) {
    SetAdminCheckIntervalMs(kDefaultAdminCheckIntervalMs);
    SetLocalMode(false);
    SetLogTargets(ProgramLogContext(), "VORNA.LOG", 2);
    std::string store = ListStoreName();
    if (FileExists(store)) {
        LogLine(identity, "Settings loaded from " + store);
    } else {
        LogLine(identity, "Configuration file " + store + " not found: defaults in use");
    }
}

}  // namespace vorna
