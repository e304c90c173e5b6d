// Delivery reports read: standard status notifications, feedback reports, reports forwarded
// inside another message, broken MIME, and automatic replies that are no reports. The
// reports are this project's own fixtures.
#include "text/delivery_report.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

std::string Dsn(const std::string& recipientBlocks, const std::string& boundary = "b1",
                const std::string& statusType = "message/delivery-status") {
    return "From: MAILER-DAEMON@mx.example.net\r\n"
           "To: friends-bounces+t1@lists.example.org\r\n"
           "Subject: Undelivered Mail Returned to Sender\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/report; report-type=delivery-status;\r\n"
           "\tboundary=\"" +
           boundary +
           "\"\r\n\r\n"
           "This is a MIME-encapsulated message.\r\n\r\n"
           "--" +
           boundary +
           "\r\nContent-Type: text/plain\r\n\r\nI could not deliver it.\r\n\r\n"
           "--" +
           boundary + "\r\nContent-Type: " + statusType +
           "\r\n\r\n"
           "Reporting-MTA: dns; mx.example.net\r\nArrival-Date: Sun, 13 Dec 2026 10:00:00 "
           "+0000\r\n\r\n" +
           recipientBlocks + "--" + boundary +
           "\r\nContent-Type: message/rfc822\r\n\r\n"
           "From: list@lists.example.org\r\nSubject: the post\r\n\r\nText\r\n"
           "--" +
           boundary + "--\r\n";
}

struct ReportCase {
    const char* name;
    std::string message;
    ReportKind kind;
    std::vector<std::string> lines;  // "recipient action status class remote-mta"
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class Reports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Reports, EachRecipientWithItsActionStatusAndClass) {
    const ReportCase& c = GetParam();
    DeliveryReport report = ReadDeliveryReport(c.message);
    EXPECT_EQ(report.kind, c.kind) << ReportKindName(report.kind);
    std::vector<std::string> lines;
    for (const RecipientOutcome& r : report.recipients)
        lines.push_back(r.recipient + " " + ReportActionName(r.action) + " " +
                        (r.status.empty() ? "-" : r.status) + " " +
                        FailureClassName(r.failureClass) + " " +
                        (r.remoteMta.empty() ? "-" : r.remoteMta));
    EXPECT_EQ(lines, c.lines);
}

const std::string kUnknownUser =
    "Final-Recipient: rfc822; gone@example.net\r\nOriginal-Recipient: rfc822;gone@example.net\r\n"
    "Action: failed\r\nStatus: 5.1.1\r\nRemote-MTA: dns; mx.example.net\r\n"
    "Diagnostic-Code: smtp; 550 5.1.1 <gone@example.net>: Recipient address rejected:\r\n"
    "    User unknown in local recipient table\r\n\r\n";
const std::string kFullAndDelayed =
    "Final-Recipient: rfc822; full@example.net\r\nAction: failed\r\nStatus: 5.2.2\r\n"
    "Diagnostic-Code: smtp; 552 5.2.2 Mailbox full\r\n\r\n"
    "Final-Recipient: rfc822; slow@example.net\r\nAction: delayed\r\nStatus: 4.4.1\r\n"
    "Will-Retry-Until: Wed, 16 Dec 2026 10:00:00 +0000\r\n\r\n";
const std::string kPolicy =
    "Final-Recipient: rfc822;a@provider.example\r\nAction: failed\r\nStatus: 5.7.1\r\n"
    "Remote-MTA: dns;mx1.provider.example\r\n"
    "Diagnostic-Code: smtp;550 5.7.1 Unauthenticated email from lists.example.org is not\r\n"
    " accepted due to domain's DMARC policy\r\n\r\n";
const std::string kBlockedWithOtherCode =
    "Final-Recipient: rfc822; b@provider.example\r\nAction: failed\r\nStatus: 5.0.0\r\n"
    "Diagnostic-Code: smtp; 554 Service unavailable; Client host blocked using a block "
    "list\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Reports,
    ::testing::Values(
        ReportCase{"UnknownUser",
                   Dsn(kUnknownUser),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone mx.example.net"}},
        ReportCase{"FullAndDelayed",
                   Dsn(kFullAndDelayed),
                   ReportKind::kDeliveryStatus,
                   {"full@example.net failed 5.2.2 temporary -",
                    "slow@example.net delayed 4.4.1 temporary -"}},
        ReportCase{"PolicyDmarc",
                   Dsn(kPolicy),
                   ReportKind::kDeliveryStatus,
                   {"a@provider.example failed 5.7.1 policy mx1.provider.example"}},
        ReportCase{"BlockedUnderAnotherCode",
                   Dsn(kBlockedWithOtherCode),
                   ReportKind::kDeliveryStatus,
                   {"b@provider.example failed 5.0.0 policy -"}},
        ReportCase{"GlobalReportWithUtf8",
                   Dsn("Final-Recipient: utf-8; j\xc3\xbcrgen@example.de\r\nAction: failed\r\n"
                       "Status: 5.1.1\r\n\r\n",
                       "g", "message/global-delivery-status"),
                   ReportKind::kDeliveryStatus,
                   {"j\xc3\xbcrgen@example.de failed 5.1.1 mailbox-gone -"}},
        ReportCase{"LfLineEndsAndNoClosingBoundary",
                   "Content-Type: multipart/report; boundary=x\n\n--x\n"
                   "Content-Type: message/delivery-status\n\nReporting-MTA: dns; a\n\n"
                   "Final-Recipient: rfc822; <lf@example.net>\nAction: FAILED\nStatus: 5.1.2\n",
                   ReportKind::kDeliveryStatus,
                   {"lf@example.net failed 5.1.2 mailbox-gone -"}},
        ReportCase{"ForwardedInsideAnotherMessage",
                   "From: member@example.org\r\nSubject: Fwd: bounce\r\n"
                   "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n"
                   "Content-Type: text/plain\r\n\r\nSee below.\r\n--outer\r\n"
                   "Content-Type: message/rfc822\r\n\r\n" +
                       Dsn(kUnknownUser, "inner") + "--outer--\r\n",
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone mx.example.net"}},
        ReportCase{
            "FeedbackReport",
            "From: fbl@provider.example\r\nContent-Type: multipart/report; "
            "report-type=feedback-report; boundary=\"f\"\r\n\r\n--f\r\n"
            "Content-Type: text/plain\r\n\r\nA complaint.\r\n--f\r\n"
            "Content-Type: message/feedback-report\r\n\r\nFeedback-Type: abuse\r\n"
            "User-Agent: fbl/1.0\r\nVersion: 1\r\nOriginal-Rcpt-To: <angry@provider.example>\r\n"
            "--f--\r\n",
            ReportKind::kFeedback,
            {"angry@provider.example unknown - complaint -"}},
        ReportCase{"OutOfOffice",
                   "From: away@example.net\r\nSubject: Out of Office: the post\r\n"
                   "Auto-Submitted: auto-replied\r\n\r\nI am away.\r\n",
                   ReportKind::kAutoReply,
                   {}},
        ReportCase{"AnOrdinaryMessage",
                   "From: a@example.net\r\nSubject: hi\r\n\r\nhello\r\n",
                   ReportKind::kNotAReport,
                   {}},
        ReportCase{"BrokenMimeWithoutBoundary",
                   "Content-Type: multipart/report; report-type=delivery-status\r\n\r\n"
                   "--\r\nFinal-Recipient: rfc822; x@example.net\r\n",
                   ReportKind::kNotAReport,
                   {}},
        ReportCase{"EmptyInput", "", ReportKind::kNotAReport, {}},
        ReportCase{"QmailPlainText",
                   "From: MAILER-DAEMON@mx.example.net\nSubject: failure notice\n\n"
                   "Hi. This is the qmail-send program at mx.example.net.\n"
                   "I'm afraid I wasn't able to deliver your message to the following addresses.\n"
                   "This is a permanent error; I've given up. Sorry it didn't work out.\n\n"
                   "<gone@example.net>:\nSorry, no mailbox here by that name. (#5.1.1)\n\n"
                   "<full@example.net>:\nThe user is over quota (#5.2.2)\n\n"
                   "--- Below this line is a copy of the message.\n\nFrom: x@y.example\n"
                   "<not-a-failure@example.net>:\n",
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone -",
                    "full@example.net failed 5.2.2 temporary -"}},
        ReportCase{
            "EximPlainText",
            "From: Mail Delivery System <Mailer-Daemon@mx.example.net>\r\n"
            "Subject: Mail delivery failed: returning message to sender\r\n\r\n"
            "This message was created automatically by mail delivery software.\r\n\r\n"
            "A message that you sent could not be delivered to one or more of its\r\n"
            "recipients. This is a permanent error. The following address(es) failed:\r\n\r\n"
            "  gone@example.net\r\n    host mx2.example.net [192.0.2.7]\r\n"
            "    SMTP error from remote mail server after RCPT TO:<gone@example.net>:\r\n"
            "    550 5.1.1 <gone@example.net>: User unknown\r\n\r\n"
            "  blocked@example.net\r\n    host mx2.example.net [192.0.2.7]\r\n"
            "    554 5.7.1 Service unavailable; sender blocked\r\n\r\n"
            "------ This is a copy of the message, including all the headers. ------\r\n",
            ReportKind::kDeliveryStatus,
            {"gone@example.net failed 5.1.1 mailbox-gone mx2.example.net",
             "blocked@example.net failed 5.7.1 policy mx2.example.net"}}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

TEST(ReportClasses, StatusAndDiagnosticDecideWhoseFaultItIs) {
    struct Case {
        const char* status;
        const char* diagnostic;
        FailureClass expected;
    };
    for (const Case& c : {
             Case{"5.1.1", "user unknown", FailureClass::kMailboxGone},
             Case{"5.1.10", "null MX", FailureClass::kMailboxGone},
             Case{"5.2.1", "mailbox disabled", FailureClass::kMailboxGone},
             Case{"5.2.2", "over quota", FailureClass::kTemporary},
             Case{"4.2.2", "over quota", FailureClass::kTemporary},
             Case{"5.7.26", "DMARC", FailureClass::kPolicy},
             Case{"5.1.1", "rejected: listed on a blocklist", FailureClass::kPolicy},
             Case{"5.6.0", "message content rejected", FailureClass::kContent},
             Case{"5.3.4", "message too big", FailureClass::kContent},
             Case{"", "", FailureClass::kUnknown},
             Case{"5.0.0", "something else", FailureClass::kUnknown},
         })
        EXPECT_EQ(ClassOfFailure(c.status, c.diagnostic), c.expected)
            << c.status << " " << c.diagnostic;
}

}  // namespace
}  // namespace vorna
