// Global settings: the keys of "$SYS", read at start and on every reload, handed to the
// modules that use them.
#pragma once

#include "platform/log.h"

namespace vorna {

void LoadGlobalSettings(const LogIdentity& identity, bool extraDetail);

}  // namespace vorna
