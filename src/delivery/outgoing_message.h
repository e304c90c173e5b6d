// The last stage of every outgoing message, at its hand-off to the delivery queue: a Date
// and a Message-ID when it has none, then the DKIM signatures, made last over the message
// as it goes out, once per message whatever the number of recipients.
#pragma once

#include <string>
#include <string_view>

#include "settings/global_settings.h"

namespace vorna {

struct OutgoingFields {
    std::string fields;          // header fields to put before the message's own, CR LF each
    std::string signingProblem;  // keys are configured, yet the message goes out unsigned
    bool signed_ = false;
};

// Reads the message once for its header and once more to sign it. False, with problem,
// when it cannot be read: then it must not go out.
[[nodiscard]] bool CompleteAndSign(const GlobalSettings& settings, std::string_view messagePath,
                                   OutgoingFields& out, std::string& problem);

// A new unique "<...@domain>" (the mail domain; "localhost" when none is set).
std::string NewMessageId(std::string_view domain);

// The keys that sign mail from the author domain: its own, else the mail domain's.
std::vector<DkimKeyEntry> SigningKeysFor(const GlobalSettings& settings,
                                         std::string_view fromDomain);

}  // namespace vorna
