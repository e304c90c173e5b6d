// Mail loops: automatic mail that reaches a list (bounces, autoresponders, other lists'
// posts, the list's own mail coming back; text/automatic_mail.h) is never distributed and
// never answered. The list's posts carry its X-Loop mark so that they are known again.
#pragma once

#include <string>
#include <string_view>

#include "text/automatic_mail.h"

namespace vorna {

struct ListRecord;

// The list's own List-Id and the X-Loop value its posts and notices carry (its address).
OwnMailMarks ListOwnMarks(const ListRecord& list);

// True when the message is automatic mail. It is then logged with the reason and the
// sender, saved when the list saves rejects, and left for the caller to remove like any
// rejected post: there is no queue to hold it for the owners. False when it is not, and
// when it cannot be read (the normal processing then reports that).
[[nodiscard]] bool DropIfAutomatic(ListRecord& list, std::string_view messagePath);

}  // namespace vorna
