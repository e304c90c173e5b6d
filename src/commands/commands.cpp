// Command options. The command parser and the replies join this module.
#include "commands/commands.h"

#include "settings/global_settings.h"

namespace vorna {

CommandOptions CurrentCommandOptions() {
    SettingsSnapshot settings = CurrentSettings();
    CommandOptions options;
    options.adminAddress = settings->adminAddress;
    options.adminLanguage = settings->adminLanguageHandle;
    options.defaultLanguage = settings->defaultLanguageHandle;
    options.logDetail = settings->logDetail;
    options.replyToErrors = settings->replyToErrors;
    options.helpFile = settings->helpFile;
    options.plainTextFile = settings->plainTextFile;
    return options;
}

}  // namespace vorna
