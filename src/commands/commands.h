// Command mail: the administrative account, its options and files, and the processing of
// one command message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// The options of the settings snapshot the calling thread sees.
CommandOptions CurrentCommandOptions();

}  // namespace vorna
