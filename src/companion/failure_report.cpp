// Failure reports of the companion; see failure_report.h.
#include "companion/failure_report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "companion/store_delivery.h"
#include "platform/conversions.h"
#include "platform/dates.h"
#include "platform/unique_fd.h"
#include "settings/global_settings.h"
#include "text/smtp_reply_status.h"

namespace vorna {

namespace {

// One header or status line: no line end can come in from a reply.
std::string OneLine(std::string_view text) {
    // At most 900 characters are kept, and CR or LF become spaces, so text from a relay's reply
    // cannot start a new header line or break the report's parts.
    std::string out;
    for (char c : text.substr(0, 900)) out += (c == '\r' || c == '\n') ? ' ' : c;
    return out;
}

}  // namespace

std::string FailureReportText(std::string_view reportingHost, std::string_view returnPath,
                              std::string_view recipient, std::string_view reply, bool givenUp,
                              std::string_view date) {
    // A given-up recipient is always 4.4.7. Otherwise the status is whatever EnhancedStatusOfReply
    // finds, and "5.0.0" if it finds nothing.
    std::string status = EnhancedStatusOfReply(reply);
    if (givenUp) status = "4.4.7";
    if (status.empty()) status = "5.0.0";
    std::string host(reportingHost.empty() ? "localhost" : reportingHost);
    // Built from the lengths: a 30-character reply for a 12-character recipient gives
    // "vorna-report-30-12".
    std::string boundary =
        "vorna-report-" + std::to_string(reply.size()) + "-" + std::to_string(recipient.size());
    std::string why = givenUp ? "could not be delivered in the time the mail server keeps mail"
                              : "was refused for good by the server it was handed to";
    // Three parts follow: readable text, the delivery status, and headers holding only the
    // Return-Path. Diagnostic-Code appears only for a non-empty reply, which given-up reports
    // never have.
    return "From: Mail Delivery System <MAILER-DAEMON@" + host + ">\r\n" +
           "To: " + OneLine(returnPath) + "\r\n" + "Date: " + std::string(date) + "\r\n" +
           "Subject: Undelivered Mail Returned to Sender\r\n" +
           "Auto-Submitted: auto-replied\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/report; report-type=delivery-status;\r\n"
           "\tboundary=\"" +
           boundary + "\"\r\n\r\n" + "--" + boundary +
           "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + "The message to " +
           OneLine(recipient) + " " + why + ":\r\n\r\n  " + OneLine(reply) + "\r\n\r\n--" +
           boundary + "\r\nContent-Type: message/delivery-status\r\n\r\n" + "Reporting-MTA: dns; " +
           host + "\r\n\r\n" + "Final-Recipient: rfc822; " + OneLine(recipient) +
           "\r\nAction: failed\r\n" + "Status: " + status + "\r\n" +
           (reply.empty() ? std::string() : "Diagnostic-Code: smtp; " + OneLine(reply) + "\r\n") +
           "\r\n--" + boundary + "\r\nContent-Type: text/rfc822-headers\r\n\r\n" +
           "Return-Path: <" + OneLine(returnPath) + ">\r\n\r\n--" + boundary + "--\r\n";
}

std::string ReturnFailureReport(const CompanionSettings& settings, std::string_view returnPath,
                                std::string_view recipient, std::string_view reply, bool givenUp) {
    // A return path with a domain other than the mail domain gets no report. Without "@", the
    // whole return path is taken as the local part.
    size_t at = returnPath.rfind('@');
    std::string_view local = returnPath.substr(0, at);
    if (at != std::string_view::npos &&
        !EqualsNoCase(returnPath.substr(at + 1), settings.global.mailDomain))
        return {};
    std::string account = FindAccount(settings, local);
    // Only a list's bounce mailbox is told; a list's own address or the administrator's gets
    // nothing.
    if (account.empty() || ListOfBounceAccount(account).empty()) return {};
    std::string text = FailureReportText(settings.global.mailDomain, returnPath, recipient, reply,
                                         givenUp, CurrentDateRFC822());
    // The report goes into an anonymous memory file that is then rewound, so StoreMessage reads it
    // from a descriptor just as deliver reads standard input.
    UniqueFd file(memfd_create("vorna-report", MFD_CLOEXEC));
    if (!file) return std::string("no memory file for the report: ") + std::strerror(errno);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(file.Get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, so the loop cannot spin.
        if (n <= 0) return std::string("the report cannot be written: ") + std::strerror(errno);
        written += static_cast<size_t>(n);
    }
    if (lseek(file.Get(), 0, SEEK_SET) != 0)
        return std::string("the report cannot be read back: ") + std::strerror(errno);
    // Stored for the local part as given, tag included, with an empty envelope sender.
    StoreOutcome stored = StoreMessage(settings, local, std::string(), file.Get());
    return stored.exitCode == kExitStored ? std::string() : stored.problem;
}

}  // namespace vorna
