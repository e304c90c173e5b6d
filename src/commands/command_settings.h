// What the command processor is given: the administrator's address and languages, the
// options and files of the global settings, the clock of the Date: line, the way replies
// leave, and the subscription module. Tests build one of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lists/list_record.h"
#include "lists/subscriptions.h"
#include "platform/dates.h"
#include "platform/log.h"
#include "settings/global_settings.h"
#include "text/language.h"

namespace vorna {

inline constexpr const char* kReplyCharset = "iso-8859-1";
// Command lines carried out per message; the rest of a longer message is not read.
inline constexpr size_t kCommandLinesPerMessage = 100;
// Room a reply keeps for each command line still to come: its echo (a line is cut at 1024
// characters) and a short answer, whose arguments are cut too.
inline constexpr uint64_t kReplyLineReserve = 2048;
// An unfolded header field is kept up to this many characters.
inline constexpr size_t kCommandHeaderFieldLimit = 4096;

// Hands the reply file to the requester with the administrator's address as envelope
// sender; false when the delivery queue could not take it (nothing was sent then).
using ReplyDelivery = std::function<bool(std::string_view sender, std::string_view messagePath,
                                         std::string_view recipient, const LogIdentity& identity)>;

struct CommandSettings {
    std::string adminAddress;
    LanguageHandle adminLanguage;    // the log line of each message
    LanguageHandle defaultLanguage;  // replies to addresses on no list
    int logDetail = 1;
    bool replyToErrors = true;
    std::string helpFile;       // may hold "%L"
    std::string plainTextFile;  // may hold "%L"
    std::string version = "2.3";
    std::shared_ptr<ListRecord> adminList;  // the administrator's pseudo-list, for canned files
    std::function<DateTime()> clock;        // empty: the date clock
    ReplyDelivery deliver;
    std::shared_ptr<Subscriptions> subscriptions;
    std::string workDirectory;  // where replies are built; empty: the current directory
    size_t commandLimit = kCommandLinesPerMessage;
    // The largest reply in bytes. An archive file or listing that would take the reply past
    // it is answered "too large", so no command message can make a huge reply.
    uint64_t replyLimit = kDefaultMaxMessageSize;
};

}  // namespace vorna
