// The largest message a list takes (the global MaxMessageSize): a larger post is rejected
// before its filter or anything else reads it, so it neither goes out nor blocks the list.
#pragma once

#include <string_view>

namespace vorna {

struct ListRecord;

// True when the message is over the limit of the settings in force; it is then rejected:
// logged with its size and the limit, saved when the list saves rejects, and its sender
// told that it was too large on a list that answers rejected posters (Nonsub 1). The
// caller removes it from the mailbox like any rejected post.
[[nodiscard]] bool RejectIfTooLarge(ListRecord& list, std::string_view messagePath);

}  // namespace vorna
