// Checking and distributing list mail: every waiting message of a list passes its filter
// program, gets a rewritten working copy, and goes to the owners for moderation or to the
// members; rejected posts may be saved and may earn the sender a notice. All is logged.
#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"

namespace vorna {

struct ListRecord;

// Processes every waiting message of the list. Called with the list's lock held.
void ProcessListMailbox(ListRecord& list);

// One message that its filter accepted. False when it could not be processed for want of
// a working copy (or its full writing), or could not be held; the message then stays in
// the mailbox. A post the list holds for its owners is safe on disk when this returns. An
// approved post (a held one an owner let through) passes the membership and moderation
// checks.
[[nodiscard]] bool ProcessOneMessage(ListRecord& list, std::string_view messagePath,
                                     bool approved = false);

// Copies the message into the directory (the current one when empty) under a unique name
// ending in ".MSG". A failed copy is logged and changes nothing else.
void SaveReject(std::string_view messagePath, std::string_view directory,
                const LogIdentity& identity);

// A sender a notice may go to: one plain address, not empty, not "?" (no sender at all).
bool CanBeAnswered(const std::string& sender);

// A member with MayPost, or an owner.
bool MayPostToList(ListRecord& list, std::string_view address);

}  // namespace vorna
