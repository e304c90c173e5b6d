// The list module's settings, replaced at every settings load.
#include <chrono>

#include "lists/list_module.h"

namespace vorna {

namespace {

// One module setting, read under the settings lock.
template <typename T>
T Setting(T ListModule::*field) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.settingsMutex);
    return m.*field;
}

}  // namespace

void SetListStore(std::string_view name, bool useText) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.settingsMutex);
    m.storeName = std::string(name);
    m.storeIsText = useText;
}

std::string ListStoreName() {
    return Setting(&ListModule::storeName);
}

bool ListStoreIsText() {
    return Setting(&ListModule::storeIsText);
}

void SetListDomainAndDetail(std::string_view mailDomain, int logDetail) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.settingsMutex);
    m.mailDomain = std::string(mailDomain);
    m.logDetail = logDetail;
}

int ListLogDetail() {
    return Setting(&ListModule::logDetail);
}

std::string ListMailDomain() {
    return Setting(&ListModule::mailDomain);
}

std::string ListAddress(std::string_view listName) {
    std::string domain = ListMailDomain();
    return domain.empty() ? std::string(listName) : std::string(listName) + "@" + domain;
}

void SetAdminAddress(std::string_view address, LanguageHandle adminLanguage,
                     LanguageHandle defaultLanguage) {
    ListModule& m = Module();
    std::lock_guard<std::mutex> hold(m.settingsMutex);
    m.adminAddress = std::string(address);
    m.adminLanguage = std::move(adminLanguage);
    m.defaultLanguage = std::move(defaultLanguage);
}

std::string AdminAddress() {
    return Setting(&ListModule::adminAddress);
}

LanguageHandle ListAdminLanguage() {
    return Setting(&ListModule::adminLanguage);
}

LanguageHandle ListDefaultLanguage() {
    return Setting(&ListModule::defaultLanguage);
}

std::string NotSubscribedFile() {
    return Setting(&ListModule::notSubscribedFile);
}

int64_t ListClockSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ListIdentityName(std::string_view abbreviation) {
    std::string name(abbreviation.substr(0, 8));
    name.resize(8, ' ');
    return name;
}

}  // namespace vorna
