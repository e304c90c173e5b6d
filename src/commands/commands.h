// Command mail: the administrative account, its options and files, and the processing of
// one command message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "delivery/mailbox.h"
#include "text/language.h"

namespace vorna {

inline constexpr const char* kReplyCharset = "iso-8859-1";

struct CommandOptions {
    std::string adminAddress;
    LanguageHandle adminLanguage;
    LanguageHandle defaultLanguage;
    int logDetail = 1;
    bool replyToErrors = true;
    std::string helpFile;
    std::string plainTextFile;
};

// Takes the administrative account's name and options; returns the account's mailbox.
std::unique_ptr<Mailbox> SetCommandOptions(std::string_view accountName,
                                           LanguageHandle adminLanguage,
                                           LanguageHandle defaultLanguage, int logDetail,
                                           bool replyToErrors);
void SetCommandFiles(std::string_view helpFile, std::string_view plainTextFile);
CommandOptions CurrentCommandOptions();

}  // namespace vorna
