// The lists defined in the configuration, the program's log context and the "list
// checker" task that visits each list when it falls due.
#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"

namespace vorna {

// Module start: the program's log context and the "list checker" task.
void InitListProcessing();
// Module end: stops the list checker and closes the log context.
void StopListProcessing();

LogContext* ProgramLogContext();

// The configuration store every later load opens.
void SetListStore(std::string_view name, bool useText);
std::string ListStoreName();
bool ListStoreIsText();

// Loads every list of the store and schedules it.
void RefreshLists();
// Makes every list due now and wakes the list checker.
void CheckAllListsNow();

}  // namespace vorna
