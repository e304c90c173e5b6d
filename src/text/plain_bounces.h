// Bounces written as plain text, the way mail servers word them when no delivery status
// part comes along: qmail and Yahoo, Exim, Postfix, Sendmail, Exchange and Microsoft 365,
// Gmail. Private to the delivery report reader (delivery_report.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/delivery_report.h"

namespace vorna {

// Blanks and a CR removed at both ends.
std::string_view TrimLine(std::string_view text);
// The lines of a text without their ends: CR LF, LF, or a CR alone (old Mac mailers; and
// reports mangled on the way mix them).
std::vector<std::string_view> ReportLines(std::string_view text);

// Reads the text of a bounce (a text body, its transfer encoding removed). True when it
// knew the form and found recipients, which it added to report.
bool ReadPlainBounce(std::string_view text, DeliveryReport& report);

// The first enhanced status code in a text ("550 5.1.1 User unknown", "(#5.1.1)",
// "550-5.1.1"); empty when there is none.
std::string FirstStatusIn(std::string_view text);

// Adds one recipient's outcome, each text made safe: the recipient dropped when it holds
// control bytes, the diagnostic made UTF-8 without control bytes and bounded, the remote
// MTA cut to its host name. The status comes from the status text ("5.1.1", "5.1.1 (x)",
// "550 5.1.1"), else from the diagnostic. Defined in delivery_report.cpp.
void AddOutcome(DeliveryReport& report, std::string_view recipient, ReportAction action,
                std::string_view status, std::string_view remoteMta, std::string_view diagnostic);

}  // namespace vorna
