// Delivery reports read: RFC 3464 delivery status notifications (and RFC 6533 global ones)
// with RFC 3463 enhanced status codes, RFC 5965 feedback (abuse) reports, also inside a
// forwarded message, and automatic replies told apart from both. Each recipient a report
// names gives its action, status, remote MTA and a class that says whose fault it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

enum class ReportAction : uint8_t { kFailed, kDelayed, kDelivered, kRelayed, kExpanded, kUnknown };
// Whose failure: the member's mailbox is gone; it is full or the failure is for now; the
// receiver refuses the sender (policy, reputation, DMARC, spam); it refuses the content; the
// member complained; nothing can be told.
enum class FailureClass : uint8_t {
    kMailboxGone,
    kTemporary,
    kPolicy,
    kContent,
    kComplaint,
    kUnknown
};
enum class ReportKind : uint8_t { kNotAReport, kDeliveryStatus, kFeedback, kAutoReply };

struct RecipientOutcome {
    std::string recipient;  // the address alone (Final-Recipient, else Original-Recipient)
    ReportAction action = ReportAction::kUnknown;
    std::string status;      // "5.1.1"; empty when the report gives none
    std::string remoteMta;   // the host name alone
    std::string diagnostic;  // unfolded, without its type
    FailureClass failureClass = FailureClass::kUnknown;
};

struct DeliveryReport {
    ReportKind kind = ReportKind::kNotAReport;
    std::vector<RecipientOutcome> recipients;
};

// Reads one message (the whole of it, line ends CR LF or LF). Never fails: what it cannot
// read gives kNotAReport, or recipients without the fields that were missing.
DeliveryReport ReadDeliveryReport(std::string_view message);

// The class of a failure from its enhanced status code and the diagnostic text.
FailureClass ClassOfFailure(std::string_view status, std::string_view diagnostic);

const char* ReportActionName(ReportAction action);   // "failed", "delayed", ...
const char* FailureClassName(FailureClass failure);  // "mailbox-gone", "temporary", ...
const char* ReportKindName(ReportKind kind);

}  // namespace vorna
