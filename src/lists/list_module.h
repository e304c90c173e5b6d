// Inside the lists module: the state its files share. Not for other modules.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "lists/list_table.h"
#include "platform/log.h"
#include "platform/tasks.h"
#include "text/language.h"

namespace vorna {

struct ListModule {
    LogContextPtr logContext;

    std::mutex refreshMutex;  // one refresh at a time: a list is created once
    Lock tableLock;
    std::list<ListPtr> table;  // new lists at the front
};

ListModule& Module();

// A log text in the administrator's language.
std::string AdminText(std::string_view key, std::string_view a = {});

// The list checker and the digest scheduler: started by InitListProcessing, stopped by
// StopListProcessing. A failed start is fatal: lists would never be served.
void StartListChecker();
void StopListChecker();
void StartDigestScheduler();
void StopDigestScheduler();
// The list's archive rolled over into the file: its digest goes out from the scheduler's
// task. The owed record (empty: none) is deleted once the delivery queue holds the digest;
// a digest whose record is already gone was handed over before and is not sent again.
void DigestDue(const ListPtr& list, const std::string& archiveFile, const std::string& owedRecord);
// The list goes: no digest of it is sent any more, and none is owed.
void ForgetDigests(const ListPtr& list);
// Takes the list out of the table and releases what it holds (the list checker's task).
void RemoveList(const ListPtr& list);

}  // namespace vorna
