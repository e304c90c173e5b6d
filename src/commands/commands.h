// Command mail: the command processor's settings taken from the settings snapshot, and the
// handling of one command message with them.
#pragma once

#include <string>
#include <string_view>

#include "commands/command_reply.h"
#include "commands/command_settings.h"
#include "commands/confirmation_code.h"
#include "platform/log.h"

namespace vorna {

// At start, in the data directory: reads the confirmation key, or makes it at the first
// start. False, with the reason, when no confirmation code can be made (lists that want
// confirmation then answer with a configuration error).
bool StartCommandProcessing(KeyedDigest digest, std::string& problem);

// The settings of the snapshot the calling thread sees.
CommandSettings CurrentCommandSettings();

// Reads and answers one command message. The caller deletes it, unless the reply could not
// be put into the delivery queue (kNotTaken).
ReplyOutcome HandleCommandMessage(std::string_view messagePath, const LogIdentity& identity);

}  // namespace vorna
