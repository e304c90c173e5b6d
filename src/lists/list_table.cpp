// List table and list checker. The lists themselves join when list processing exists;
// the checker task already runs and stops in order.
#include "lists/list_table.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/tasks.h"

namespace vorna {

namespace {

constexpr int kListCheckerUrgency = 3;

struct ListModule {
    LogContextPtr logContext;
    std::mutex storeMutex;
    std::string storeName = "VORNA.INI";
    bool storeIsText = false;
    std::string mailDomain;
    int logDetail = 1;
    std::string adminAddress;
    LanguageHandle adminLanguage;
    LanguageHandle defaultLanguage;
    std::string notSubscribedFile;
    Semaphore checkerWakeup{0};
    Semaphore checkerStopped{0};
    std::atomic<bool> stopping{false};
    bool checkerRunning = false;
};

ListModule& Module() {
    static ListModule* module = new ListModule;  // outlives every task that uses it
    return *module;
}

void ListChecker() {
    ListModule& m = Module();
    while (!m.stopping) {
        m.checkerWakeup.Wait();
    }
    m.checkerStopped.Signal();
}

}  // namespace

void InitListProcessing() {
    ListModule& m = Module();
    if (!m.logContext) m.logContext = LogContextCreate();
    m.stopping = false;
    if (!m.checkerRunning) m.checkerRunning = StartTask(ListChecker, kListCheckerUrgency, "list checker");
}

void StopListProcessing() {
    ListModule& m = Module();
    m.stopping = true;
    if (m.checkerRunning) {
        m.checkerWakeup.Signal();
        m.checkerStopped.Wait();
        m.checkerRunning = false;
    }
    LogContextClose(m.logContext);
}

LogContext* ProgramLogContext() { return Module().logContext.get(); }

void SetListStore(std::string_view name, bool useText) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    m.storeName = std::string(name);
    m.storeIsText = useText;
}

std::string ListStoreName() {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    return m.storeName;
}

bool ListStoreIsText() {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    return m.storeIsText;
}

void SetListDomainAndDetail(std::string_view mailDomain, int logDetail) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    m.mailDomain = std::string(mailDomain);
    m.logDetail = logDetail;
}

int ListLogDetail() {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    return m.logDetail;
}

std::string ListAddress(std::string_view listName) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    return m.mailDomain.empty() ? std::string(listName) : std::string(listName) + "@" + m.mailDomain;
}

std::string ListMailDomain() {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    return m.mailDomain;
}

void SetAdminAddress(std::string_view address, LanguageHandle adminLanguage, LanguageHandle defaultLanguage) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    m.adminAddress = std::string(address);
    m.adminLanguage = std::move(adminLanguage);
    m.defaultLanguage = std::move(defaultLanguage);
}

LanguageHandle ListAdminLanguage() {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    return m.adminLanguage;
}

LanguageHandle ListDefaultLanguage() {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    return m.defaultLanguage;
}

std::string NotSubscribedFile() {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    return m.notSubscribedFile;
}

std::string AdminAddress() {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.storeMutex);
    return m.adminAddress;
}

void RefreshLists() {}

void CheckAllListsNow() { Module().checkerWakeup.Signal(); }

}  // namespace vorna
