// What list processing reads of the global settings: always from the snapshot the
// calling thread has pinned, so one list check sees one configuration.
#include <chrono>

#include "lists/list_module.h"
#include "settings/global_settings.h"

namespace vorna {

std::string ListStoreName() {
    return CurrentSettings()->storeName;
}

bool ListStoreIsText() {
    return CurrentSettings()->storeIsText;
}

int ListLogDetail() {
    return CurrentSettings()->logDetail;
}

std::string ListMailDomain() {
    return CurrentSettings()->mailDomain;
}

std::string ListAddress(std::string_view listName) {
    return AddressInDomain(*CurrentSettings(), listName);
}

std::string AdminAddress() {
    return CurrentSettings()->adminAddress;
}

LanguageHandle ListAdminLanguage() {
    return CurrentSettings()->adminLanguageHandle;
}

LanguageHandle ListDefaultLanguage() {
    return CurrentSettings()->defaultLanguageHandle;
}

std::string NotSubscribedFile() {
    return CurrentSettings()->notSubscribedFile;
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
