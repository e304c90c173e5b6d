// The lists defined in the configuration: the list table, the loading and refreshing of
// every list from the store, the "list checker" task that visits each list when it falls
// due, and the questions other modules ask about lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "lists/list_record.h"
#include "platform/files.h"
#include "platform/log.h"
#include "text/language.h"

namespace vorna {

inline constexpr int64_t kIdleCheckerWaitMs = 30000;

using ListPtr = std::shared_ptr<ListRecord>;

// Module start: the program's log context and the "list checker" task.
void InitListProcessing();
// Module end: stops every digest task and the list checker, closes the log context.
void StopListProcessing();
// The stop has begun: no digest starts any more (those owed go at the next start).
void StopStartingDigests();

LogContext* ProgramLogContext();

// From the settings snapshot the calling thread sees: the configuration store, the log
// detail (0 to 3), the mail domain, the administrative address and the languages of the
// administrator (all log texts of list processing) and the default language.
std::string ListStoreName();
bool ListStoreIsText();
int ListLogDetail();
std::string ListMailDomain();
// name@domain, or the name alone when the domain is empty.
std::string ListAddress(std::string_view listName);
std::string AdminAddress();
LanguageHandle ListAdminLanguage();
LanguageHandle ListDefaultLanguage();
// The canned file for posts from addresses that may not post (key "NotSubscribed").
std::string NotSubscribedFile();

// Whole seconds of a clock that never runs backwards; due times count in it.
int64_t ListClockSeconds();

// Letters, digits, "-", "_" and "." (not first): a list name is a directory of the store.
bool IsUsableListName(std::string_view name);
// A new record with the creation values; in no table.
ListPtr CreateList(std::string_view name);
// Loads every list of the store, adds new ones, marks vanished ones for removal.
void RefreshLists();
// Loads or reloads one list (the store is open).
void LoadList(const ConfigHandle& store, std::string_view name);
// Makes every queued list due now and wakes the list checker.
void CheckAllListsNow();
// Puts the list in the check queue at the given due time and wakes the checker.
void Schedule(const ListPtr& list, int64_t due);
// A queued list due later than this is moved up to it (a shorter interval counts at once).
void ScheduleNoLaterThan(const ListPtr& list, int64_t due);

ListPtr FindList(std::string_view name);
std::vector<ListPtr> AllLists();  // in table order
bool IsOwner(std::string_view address, ListRecord& list);
bool IsListMember(std::string_view address, ListRecord& list);
LanguageHandle LanguageOf(ListRecord& list);
bool RequiresConfirmation(ListRecord& list);
bool MayListMembers(std::string_view address, ListRecord& list);
// The language most of the address's lists use (ties: the first to reach the count);
// found is false and the default language given when it is on no list.
LanguageHandle LanguageForAddress(std::string_view address, bool& found);

// The log identity name of a list: its abbreviation cut or padded to eight characters.
std::string ListIdentityName(std::string_view abbreviation);

}  // namespace vorna
