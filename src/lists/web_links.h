// The links to vorna-web that mail carries when WebBaseURL is set: a member's one-click
// unsubscribe (RFC 8058), a confirmation, an owner's decision on a held post. Every part
// of a link is URL-safe by its making (list names, confirmation codes, held tokens and
// unsubscribe tokens hold only letters, digits and "-", "_", "."); anything else makes no
// link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "delivery/hand_off.h"

namespace vorna {

struct ListRecord;

// WEBBASE/confirm/LIST/CODE and WEBBASE/moderate/LIST/TOKEN; empty without WebBaseURL.
std::string ConfirmationLink(std::string_view list, std::string_view code);
std::string ModerationLink(std::string_view list, std::string_view token);

// The header fields that make a post's unsubscribe one click for each recipient
// (List-Unsubscribe with the recipient's keyed link before the list's mailto form, and
// List-Unsubscribe-Post), to go with DeliverToEnvelopes; empty (nothing personal, the
// post's own header as it is) without WebBaseURL or a secret. A recipient whose address
// cannot be carried gets the mailto form alone.
PersonalFields OneClickFieldsFor(const ListRecord& list,
                                 const std::vector<std::string>& recipients);

// The post's header then leaves List-Unsubscribe to the personal fields.
bool UnsubscribeIsPersonal();

}  // namespace vorna
