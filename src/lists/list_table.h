// The lists defined in the configuration, the program's log context and the "list
// checker" task that visits each list when it falls due.
#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"
#include "text/language.h"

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

// The mail domain for list addresses created from now on, and the log detail (0 to 3).
void SetListDomainAndDetail(std::string_view mailDomain, int logDetail);
int ListLogDetail();
// name@domain, or the name alone when the domain is empty.
std::string ListAddress(std::string_view listName);
std::string ListMailDomain();
// The administrative address and the languages of the administrator (all log texts of
// list processing) and the default language.
void SetAdminAddress(std::string_view address, LanguageHandle adminLanguage, LanguageHandle defaultLanguage);
std::string AdminAddress();
LanguageHandle ListAdminLanguage();
LanguageHandle ListDefaultLanguage();
// The canned file for posts from addresses that may not post (key "NotSubscribed").
std::string NotSubscribedFile();

// Loads every list of the store and schedules it.
void RefreshLists();
// Makes every list due now and wakes the list checker.
void CheckAllListsNow();

}  // namespace vorna
