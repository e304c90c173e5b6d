// The list texts of a reply: the member list of WHO and the directory of lists of LISTS
// and WHICH.
#pragma once

#include <string_view>

#include "lists/list_record.h"
#include "lists/message_io.h"
#include "text/language.h"

namespace vorna {

// "ListChecker.who.begin", every member's address on a line of its own, the count.
void WriteMemberList(const LanguageHandle& language, MessageOutput& out, ListRecord& list);
// Every list (empty address) or the lists the address is on, with their attributes.
void WriteListDirectory(MessageOutput& out, const LanguageHandle& language,
                        std::string_view address);

}  // namespace vorna
