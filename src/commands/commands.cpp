// Command options. The command parser and the replies join this module.
#include "commands/commands.h"

#include <mutex>

#include "lists/list_table.h"

namespace vorna {

namespace {

std::mutex optionsMutex;
CommandOptions options;

}  // namespace

std::unique_ptr<Mailbox> SetCommandOptions(std::string_view accountName,
                                           LanguageHandle adminLanguage,
                                           LanguageHandle defaultLanguage, int logDetail,
                                           bool replyToErrors) {
    std::string address = ListAddress(accountName);
    SetAdminAddress(address, adminLanguage, defaultLanguage);
    {
        std::lock_guard<std::mutex> hold(optionsMutex);
        options.adminAddress = address;
        options.adminLanguage = std::move(adminLanguage);
        options.defaultLanguage = std::move(defaultLanguage);
        options.logDetail = logDetail;
        options.replyToErrors = replyToErrors;
    }
    return OpenMailbox(accountName);
}

void SetCommandFiles(std::string_view helpFile, std::string_view plainTextFile) {
    std::lock_guard<std::mutex> hold(optionsMutex);
    options.helpFile = std::string(helpFile);
    options.plainTextFile = std::string(plainTextFile);
}

CommandOptions CurrentCommandOptions() {
    std::lock_guard<std::mutex> hold(optionsMutex);
    return options;
}

}  // namespace vorna
