// What the companion mail server sends back when the relay refuses a recipient for good, or
// when it gives a recipient up: a delivery status notification (RFC 3464), as any MTA
// returns to the envelope sender. Only a list's own bounce address (LIST-bounces or
// LIST-bounces+TOKEN at the mail domain) is told; the report is stored in its mailbox,
// where the daemon reads it like the reports that come from afar.
#pragma once

#include <string>
#include <string_view>

#include "companion/companion_settings.h"

namespace vorna {

// The report's text: From the mail server's postmaster, To the return path, a readable
// part, the status part for the recipient (its status taken from the reply, 4.4.7 when
// it was given up) and the returned message's envelope as headers.
std::string FailureReportText(std::string_view reportingHost, std::string_view returnPath,
                              std::string_view recipient, std::string_view reply, bool givenUp,
                              std::string_view date);

// Stores the report for the return path when it is a list's bounce address; the empty
// string when done or not needed (another sender), else why it could not be stored.
std::string ReturnFailureReport(const CompanionSettings& settings, std::string_view returnPath,
                                std::string_view recipient, std::string_view reply, bool givenUp);

}  // namespace vorna
