// Command mail: the administrative account, its options and files as the global settings
// give them, and the handling of one command message with the settings in force.
#pragma once

#include <memory>
#include <string_view>

#include "commands/command_settings.h"
#include "control/mail_store.h"
#include "platform/log.h"
#include "text/language.h"

namespace vorna {

// Takes the administrative account's name and options; returns the account's mailbox.
// The first call also reads (or makes) the confirmation key in the data directory.
std::unique_ptr<Mailbox> SetCommandOptions(std::string_view accountName,
                                           LanguageHandle adminLanguage,
                                           LanguageHandle defaultLanguage, int logDetail,
                                           bool replyToErrors);
void SetCommandFiles(std::string_view helpFile, std::string_view plainTextFile);
// The settings in force, for a command processor of one's own.
CommandSettings CurrentCommandSettings();

// Reads and answers one command message (the caller deletes it). True when a reply was
// sent.
bool HandleCommandMessage(std::string_view messagePath, const LogIdentity& identity);

}  // namespace vorna
