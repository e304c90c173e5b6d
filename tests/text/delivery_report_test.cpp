// Delivery reports read: standard status notifications, feedback reports, reports forwarded
// inside another message, the plain-text bounces of the common mail servers and providers,
// broken MIME, and automatic replies that are no reports. The reports are this project's
// own fixtures, worded as those servers word theirs.
#include "text/delivery_report.h"

#include <gtest/gtest.h>

#include "transport/encodings.h"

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

// One table row: a whole raw message, the kind it must be read as, and the expected recipients
// written out as text.
struct ReportCase {
    const char* name;
    std::string message;
    ReportKind kind;
    // An empty status or remote MTA is written as "-". Action and class go through their Name
    // functions, for example "failed" and "mailbox-gone".
    std::vector<std::string> lines;  // "recipient action status class remote-mta"
};

// Prints just the row's name when a case fails.
void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class Reports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Reports, EachRecipientWithItsActionStatusAndClass) {
    const ReportCase& c = GetParam();
    // The parser gets the whole raw message, headers included, and finds the report part on its
    // own.
    DeliveryReport report = ReadDeliveryReport(c.message);
    // The kind's name is added to the failure message, because the enum alone would print as a
    // number.
    EXPECT_EQ(report.kind, c.kind) << ReportKindName(report.kind);
    // Each recipient is flattened into one line so a whole vector can be compared. The compare
    // checks the count and the order, so recipients must come out in the order the report lists
    // them, with nothing added.
    std::vector<std::string> lines;
    for (const RecipientOutcome& r : report.recipients)
        lines.push_back(r.recipient + " " + ReportActionName(r.action) + " " +
                        (r.status.empty() ? "-" : r.status) + " " +
                        FailureClassName(r.failureClass) + " " +
                        (r.remoteMta.empty() ? "-" : r.remoteMta));
    EXPECT_EQ(lines, c.lines);
}

// The Diagnostic-Code is folded over two lines, and "dns; " must be stripped from the Remote-MTA.
// The Original-Recipient names the same address, so it must not add a second recipient.
const std::string kUnknownUser =
    "Final-Recipient: rfc822; gone@example.net\r\nOriginal-Recipient: rfc822;gone@example.net\r\n"
    "Action: failed\r\nStatus: 5.1.1\r\nRemote-MTA: dns; mx.example.net\r\n"
    "Diagnostic-Code: smtp; 550 5.1.1 <gone@example.net>: Recipient address rejected:\r\n"
    "    User unknown in local recipient table\r\n\r\n";
// Two groups in one status part. A failed 5.2.2 (mailbox full) is classed temporary, like the
// delayed 4.4.1. Neither group names a remote MTA, so both print "-".
const std::string kFullAndDelayed =
    "Final-Recipient: rfc822; full@example.net\r\nAction: failed\r\nStatus: 5.2.2\r\n"
    "Diagnostic-Code: smtp; 552 5.2.2 Mailbox full\r\n\r\n"
    "Final-Recipient: rfc822; slow@example.net\r\nAction: delayed\r\nStatus: 4.4.1\r\n"
    "Will-Retry-Until: Wed, 16 Dec 2026 10:00:00 +0000\r\n\r\n";
// There is no space after "rfc822;" or "dns;", so the type prefix must be stripped either way. The
// folded diagnostic about a DMARC refusal, under 5.7.1, makes the class policy.
const std::string kPolicy =
    "Final-Recipient: rfc822;a@provider.example\r\nAction: failed\r\nStatus: 5.7.1\r\n"
    "Remote-MTA: dns;mx1.provider.example\r\n"
    "Diagnostic-Code: smtp;550 5.7.1 Unauthenticated email from lists.example.org is not\r\n"
    " accepted due to domain's DMARC policy\r\n\r\n";
// The status 5.0.0 decides nothing on its own. Here the diagnostic's wording about a block list
// makes the class policy.
const std::string kBlockedWithOtherCode =
    "Final-Recipient: rfc822; b@provider.example\r\nAction: failed\r\nStatus: 5.0.0\r\n"
    "Diagnostic-Code: smtp; 554 Service unavailable; Client host blocked using a block "
    "list\r\n\r\n";

// A message/delivery-status part's text in a report of its own, with only the parts given.
std::string Report(const std::string& contentType, const std::string& body) {
    // The report has only From, Subject and Content-Type. The plain-text rows therefore depend on
    // the daemon sender and the body's wording, and multipart rows write their own boundary lines
    // into body.
    return "From: MAILER-DAEMON@mx.example.net\r\nSubject: Undelivered Mail\r\n"
           "Content-Type: " +
           contentType + "\r\n\r\n" + body;
}

// Cuts text into lines of width characters, each ending in CRLF, the way a base64 body is laid
// out. 100 characters give a line of 76 and one of 24. An empty text gives an empty string.
std::string Wrapped(const std::string& text, size_t width = 76) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\r\n";
    return out;
}

const std::string kPostfixNotice =
    "This is the mail system at host lists.example.org.\r\n\r\n"
    "I'm sorry to have to inform you that your message could not\r\n"
    "be delivered to one or more recipients. It's attached below.\r\n\r\n"
    "For further assistance, please send mail to postmaster.\r\n\r\n"
    "                   The mail system\r\n\r\n"
    "<gone@example.net>: host mx.example.net[192.0.2.7] said: 550 5.1.1\r\n"
    "    <gone@example.net>: Recipient address rejected: User unknown in local\r\n"
    "    recipient table (in reply to RCPT TO command)\r\n\r\n"
    "<local@lists.example.org> (expanded from <alias@lists.example.org>): unknown\r\n"
    "    user: \"local\"\r\n";
// Line ends are LF only. The warning banner makes the action delayed rather than failed. The host
// comes from "connect to mx.slow.example[...]:25", and with no status code the class stays
// unknown.
const std::string kPostfixWarning =
    "This is the mail system at host lists.example.org.\n\n"
    "####################################################################\n"
    "# THIS IS A WARNING ONLY.  YOU DO NOT NEED TO RESEND YOUR MESSAGE. #\n"
    "####################################################################\n\n"
    "Your message could not be delivered for more than 4 hour(s).\n"
    "It will be retried until it is 5 day(s) old.\n\n"
    "                   The mail system\n\n"
    "<slow@example.net>: connect to mx.slow.example[192.0.2.9]:25: Connection timed\n"
    "    out\n";
// The addresses come from the list under "permanent fatal errors", one of them followed by an
// "(expanded from: ...)" note. Their statuses are matched by address from the transcript's "<<<"
// lines, and the 503 line, which names no address, adds nothing. The host is taken from "while
// talking to mx.example.net.", with its final dot dropped.
const std::string kSendmail =
    "The original message was received at Sun, 13 Dec 2026 10:00:00 GMT\n"
    "from lists.example.org [192.0.2.1]\n\n"
    "   ----- The following addresses had permanent fatal errors -----\n"
    "<gone@example.net>\n"
    "    (reason: 550 5.1.1 <gone@example.net>... User unknown)\n"
    "nobody@example.net   (expanded from: <old-alias@example.net>)\n\n"
    "   ----- Transcript of session follows -----\n"
    "... while talking to mx.example.net.:\n"
    ">>> DATA\n"
    "<<< 550 5.1.1 <gone@example.net>... User unknown\n"
    "<<< 550 5.2.1 <nobody@example.net>... Mailbox disabled for this recipient\n"
    "550 5.1.1 <gone@example.net>... User unknown\n"
    "<<< 503 5.0.0 Need RCPT (recipient)\n";
// The "transient non-fatal errors" heading makes the action delayed. No status code is given, and
// the expected remote MTA is "-" even though the Deferred line names a host after "with".
const std::string kSendmailTransient =
    "   ----- The following addresses had transient non-fatal errors -----\n"
    "<slow@example.net>\n\n"
    "   ----- Transcript of session follows -----\n"
    "<slow@example.net>... Deferred: Connection timed out with mx.slow.example.\n"
    "Warning: message still undelivered after 4 hours\n";
// Exchange 2010 and later when the report part is left out: a text part (here quoted-
// printable, with a soft line break) beside an HTML one.
const std::string kExchangeText =
    "Delivery has failed to these recipients or groups:\r\n\r\n"
    "gone@contoso.example<mailto:gone@contoso.example>\r\n"
    "The e-mail address you entered couldn't be found. Please check the recipient'=\r\n"
    "s e-mail address and try to resend the message.\r\n\r\n"
    "blocked@contoso.example<mailto:blocked@contoso.example>\r\n"
    "Your message wasn't delivered because the recipient's e-mail provider rejected it.\r\n\r\n"
    "Diagnostic information for administrators:\r\n\r\n"
    "Generating server: EX01.contoso.example\r\n\r\n"
    "gone@contoso.example\r\n"
    "#550 5.1.1 RESOLVER.ADR.RecipientNotFound; not found ##\r\n\r\n"
    "blocked@contoso.example\r\n"
    "Remote Server returned '550 5.7.1 Service unavailable, Client host [192.0.2.1] "
    "blocked using Spamhaus'\r\n\r\n"
    "Original message headers:\r\n\r\n"
    "Received: from lists.example.org (192.0.2.1) by EX01.contoso.example\r\n";
// Microsoft 365's newer wording, its text part in base64 as it sends it.
const std::string kMicrosoft365Text =
    "Your message to gone@fabrikam.example couldn't be delivered.\r\n"
    "gone wasn't found at fabrikam.example.\r\n\r\n"
    "list-owner    Office 365    gone\r\nAction Required    Recipient\r\n"
    "Unknown To address\r\n\r\n"
    "Diagnostic information for administrators:\r\n\r\n"
    "Generating server: DB9PR01MB0002.eurprd01.prod.outlook.example\r\n\r\n"
    "gone@fabrikam.example\r\n"
    "Remote Server returned '550 5.1.10 RESOLVER.ADR.RecipientNotFound; Recipient not "
    "found by SMTP address lookup'\r\n\r\n"
    "Original message headers:\r\n";
// The recipient is read from a line ending in "on" plus a date. The status 5.1.1 and the host
// mail.example.net come from the angle-bracketed line, from the host before "#" and the code after
// it.
const std::string kExchange2003 =
    "Your message did not reach some or all of the intended recipients.\r\n\r\n"
    "      Subject:\tthe post\r\n      Sent:\t12/13/2026 10:00 AM\r\n\r\n"
    "The following recipient(s) cannot be reached:\r\n\r\n"
    "      gone@example.net on 12/13/2026 10:00 AM\r\n"
    "            The e-mail account does not exist at the organization this message was "
    "sent to.\r\n"
    "            <mail.example.net #5.1.1 smtp;550 5.1.1 User unknown>\r\n";
// The text opens with a blank line. The status is read from "550-5.1.1" continuation lines of a
// multi-line reply, and since no host is named the remote MTA is "-".
const std::string kGmailNotFound =
    "\r\n** Address not found **\r\n\r\n"
    "Your message wasn't delivered to gone@example.com because the address couldn't be "
    "found, or is unable to receive mail.\r\n\r\n"
    "The response from the remote server was:\r\n"
    "550-5.1.1 The email account that you tried to reach does not exist. Please try\r\n"
    "550-5.1.1 double-checking the recipient's email address for typos or\r\n"
    "550 5.1.1 unnecessary spaces. x1si99.2 - gsmtp\r\n";
const std::string kGmailOlder =
    "Delivery to the following recipient failed permanently:\n\n"
    "     gone@example.org\n\n"
    "Technical details of permanent failure:\n"
    "Google tried to deliver your message, but it was rejected by the server for the "
    "recipient domain example.org by mx.example.org. [192.0.2.5].\n\n"
    "The error that the other server returned was:\n"
    "550 5.1.1 <gone@example.org>: Recipient address rejected: User unknown\n";
// The recipient is read from "Your message to ... has been blocked". The 550 5.7.1 reply then
// gives the policy class, with no host named.
const std::string kGmailBlocked =
    "** Message blocked **\n\n"
    "Your message to member@example.org has been blocked. See technical details below for "
    "more information.\n\n"
    "The response from the remote server was:\n"
    "550 5.7.1 [192.0.2.1] Our system has detected that this message is likely unsolicited "
    "mail.\n";
// "temporary problem" wording makes the action delayed. The 452 4.2.2 reply gives status 4.2.2 and
// the temporary class.
const std::string kGmailDelayed =
    "** Delivery incomplete **\n\n"
    "There was a temporary problem delivering your message to slow@example.org. Gmail will "
    "retry for 45 more hours. You'll be notified if the delivery fails permanently.\n\n"
    "The response from the remote server was:\n"
    "452 4.2.2 The recipient's inbox is out of storage space.\n";
const std::string kYahooUnknown =
    "Sorry, we were unable to deliver your message to the following address.\n\n"
    "<gone@yahoo.example>:\n"
    "554: delivery error: dd This user doesn't have a yahoo.com account "
    "(gone@yahoo.example) [0] - mta1001.mail.ir2.yahoo.example\n\n"
    "--- Below this line is a copy of the message.\n\n"
    "<not-this@example.net>:\n";
// The 553 5.7.1 reply gives the policy class. The postmaster host inside the link must not be
// taken as the recipient or as the remote MTA.
const std::string kYahooBlocklisted =
    "Sorry, we were unable to deliver your message to the following address.\n\n"
    "<member@example.net>:\n"
    "Remote host said: 553 5.7.1 [BL21] Connections will not be accepted from 192.0.2.1, "
    "because the ip is in Spamhaus's list; see http://postmaster.yahoo.example/bl [BODY]\n\n"
    "--- Below this line is a copy of the message.\n";
// A 421 4.7.0 deferral of the sending address is still expected as failed, with class policy, not
// as delayed.
const std::string kYahooDeferred =
    "Message from yahoo.com.\nUnable to deliver message to the following address(es).\n\n"
    "<member@example.net>:\n"
    "421 4.7.0 [TSS04] Messages from 192.0.2.1 temporarily deferred due to unexpected "
    "volume or user complaints - 4.16.55.1; see https://postmaster.yahoo.example/codes\n";
const std::string kQmailWithHost =
    "Hi. This is the qmail-send program at mx.example.org.\n"
    "I'm afraid I wasn't able to deliver your message to the following addresses.\n"
    "This is a permanent error; I've given up. Sorry it didn't work out.\n\n"
    "<gone@example.net>:\n192.0.2.5 does not like recipient.\n"
    "Remote host said: 550 5.1.1 <gone@example.net>... User unknown\n"
    "Giving up on 192.0.2.5.\n\n";
// No blank line separates the per-message fields from the first group, or the first group from the
// second. The second group's Original-Recipient even comes before its Final-Recipient, yet the
// expected result is still two recipients with their own actions.
const std::string kNoBlankBetweenGroups =
    "Reporting-MTA: dns; mx.example.net\r\nArrival-Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n"
    "Final-Recipient: rfc822; first@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n"
    "Original-Recipient: rfc822; second@example.net\r\n"
    "Final-Recipient: rfc822; second@example.net\r\nAction: delayed\r\nStatus: 4.4.7\r\n\r\n";
// The Status value "5.1.1 (bad ...)" drops its comment. "550 5.1.1" keeps only the enhanced code.
// A bare 5.0.0 takes the finer 5.1.1 from the diagnostic. A group with no Action is treated as
// failed. A display name before an angle-bracketed address is dropped.
const std::string kOddStatusFields =
    "Final-Recipient: rfc822; comment@example.net\r\nAction: failed\r\n"
    "Status: 5.1.1 (bad destination mailbox address)\r\n\r\n"
    "Final-Recipient: rfc822; basic@example.net\r\nAction: failed\r\nStatus: 550 5.1.1\r\n\r\n"
    "Final-Recipient: rfc822; finer@example.net\r\nAction: failed\r\nStatus: 5.0.0\r\n"
    "Diagnostic-Code: smtp; 550 5.1.1 <finer@example.net>... User unknown\r\n\r\n"
    "Final-Recipient: rfc822; noaction@example.net\r\nStatus: 5.2.1\r\n\r\n"
    "Final-Recipient: rfc822; Member Name <named@example.net>\r\nAction: failed\r\n"
    "Status: 5.1.2\r\n\r\n";
// RFC 6533: a utf-8 address in a 7-bit part names its non-ASCII characters.
const std::string kUtf8AddressInAsciiPart =
    "Final-Recipient: utf-8; j\\x{FC}rgen@b\\x{FC}ro.example\r\n"
    "Original-Recipient: utf-8; j\\x{FC}rgen@b\\x{FC}ro.example\r\nAction: failed\r\n"
    "Status: 5.1.1\r\nDiagnostic-Code: smtp; 550 5.1.1 Empf\xe4nger unbekannt\r\n\r\n";
// The X-Display-Name field must be skipped. The status 5.1.10 keeps its two-digit last part, and
// the long remote MTA name is copied whole.
const std::string kExchangeDsn =
    "Final-Recipient: rfc822;gone@contoso.example\r\nAction: failed\r\nStatus: 5.1.10\r\n"
    "Remote-MTA: dns;AM0PR01MB0001.eurprd01.prod.outlook.example\r\n"
    "X-Display-Name: Gone Member\r\n"
    "Diagnostic-Code: smtp;550 5.1.10 RESOLVER.ADR.RecipientNotFound; Recipient not found\r\n"
    " by SMTP address lookup\r\n\r\n";

// Beyond the fixtures above, these rows cover: LF-only, CR-only and mixed line ends; an upper-case
// action; a missing closing boundary; a report forwarded inside message/rfc822; a boundary
// parameter that is missing or names a different boundary, where the delimiter lines actually used
// still lead to the status part; a message cut inside a folded diagnostic; and a base64 status
// part. A multipart/report whose body has no usable boundary, empty input and an auto-reply that
// quotes a bounce are not reports.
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
        ReportCase{"PostfixTextWithoutStatusPart",
                   Report("multipart/report; report-type=delivery-status; boundary=\"p\"",
                          "--p\r\nContent-Description: Notification\r\n"
                          "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                              kPostfixNotice +
                              "\r\n--p\r\nContent-Type: message/rfc822\r\n\r\n"
                              "From: list@lists.example.org\r\n\r\nText\r\n--p--\r\n"),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone mx.example.net",
                    "local@lists.example.org failed - mailbox-gone -"}},
        ReportCase{"PostfixDelayWarningAsPlainText",
                   Report("text/plain", kPostfixWarning),
                   ReportKind::kDeliveryStatus,
                   {"slow@example.net delayed - unknown mx.slow.example"}},
        ReportCase{"SendmailPermanentErrors",
                   Report("text/plain", kSendmail),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone mx.example.net",
                    "nobody@example.net failed 5.2.1 mailbox-gone mx.example.net"}},
        ReportCase{"SendmailTransientErrors",
                   Report("text/plain", kSendmailTransient),
                   ReportKind::kDeliveryStatus,
                   {"slow@example.net delayed - unknown -"}},
        ReportCase{"ExchangeWithStatusPart",
                   Dsn(kExchangeDsn),
                   ReportKind::kDeliveryStatus,
                   {"gone@contoso.example failed 5.1.10 mailbox-gone "
                    "AM0PR01MB0001.eurprd01.prod.outlook.example"}},
        ReportCase{"ExchangeTextOnlyQuotedPrintable",
                   Report("multipart/alternative; boundary=\"alt\"",
                          "--alt\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                              kExchangeText +
                              "--alt\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n"
                              "--alt--\r\n"),
                   ReportKind::kDeliveryStatus,
                   {"gone@contoso.example failed 5.1.1 mailbox-gone EX01.contoso.example",
                    "blocked@contoso.example failed 5.7.1 policy EX01.contoso.example"}},
        ReportCase{"Microsoft365TextOnlyBase64",
                   Report("multipart/alternative; boundary=\"m\"",
                          "--m\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n" +
                              Wrapped(Base64Encode(kMicrosoft365Text)) + "--m--\r\n"),
                   ReportKind::kDeliveryStatus,
                   {"gone@fabrikam.example failed 5.1.10 mailbox-gone "
                    "DB9PR01MB0002.eurprd01.prod.outlook.example"}},
        ReportCase{"Microsoft365HtmlOnly",
                   Report("text/html; charset=utf-8",
                          "<html><body><p><b>Your message to gone@fabrikam.example couldn't "
                          "be delivered.</b></p><p>Diagnostic information for "
                          "administrators:</p><p>Generating server: DB9PR01MB0002.example</p>"
                          "<p>gone@fabrikam.example<br>Remote Server returned &#39;550 5.1.10 "
                          "RESOLVER.ADR.RecipientNotFound; Recipient not found&#39;</p>"
                          "</body></html>\r\n"),
                   ReportKind::kDeliveryStatus,
                   {"gone@fabrikam.example failed 5.1.10 mailbox-gone DB9PR01MB0002.example"}},
        ReportCase{"Exchange2003Text",
                   Report("text/plain", kExchange2003),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone mail.example.net"}},
        ReportCase{"GmailAddressNotFound",
                   Report("text/plain; charset=UTF-8", kGmailNotFound),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.com failed 5.1.1 mailbox-gone -"}},
        ReportCase{"GmailOlderFormNamesTheHost",
                   Report("text/plain", kGmailOlder),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.org failed 5.1.1 mailbox-gone mx.example.org"}},
        ReportCase{"GmailMessageBlocked",
                   Report("text/plain", kGmailBlocked),
                   ReportKind::kDeliveryStatus,
                   {"member@example.org failed 5.7.1 policy -"}},
        ReportCase{"GmailDeliveryIncomplete",
                   Report("text/plain", kGmailDelayed),
                   ReportKind::kDeliveryStatus,
                   {"slow@example.org delayed 4.2.2 temporary -"}},
        ReportCase{"YahooNoSuchAccount",
                   Report("text/plain", kYahooUnknown),
                   ReportKind::kDeliveryStatus,
                   {"gone@yahoo.example failed - mailbox-gone mta1001.mail.ir2.yahoo.example"}},
        ReportCase{"YahooBlocklistCode",
                   Report("text/plain", kYahooBlocklisted),
                   ReportKind::kDeliveryStatus,
                   {"member@example.net failed 5.7.1 policy -"}},
        ReportCase{"YahooDeferralOfTheSender",
                   Report("text/plain", kYahooDeferred),
                   ReportKind::kDeliveryStatus,
                   {"member@example.net failed 4.7.0 policy -"}},
        ReportCase{"QmailNamesTheRemoteHost",
                   Report("text/plain", kQmailWithHost),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone 192.0.2.5"}},
        ReportCase{"NoBlankLineBetweenGroups",
                   Dsn(kNoBlankBetweenGroups),
                   ReportKind::kDeliveryStatus,
                   {"first@example.net failed 5.1.1 mailbox-gone -",
                    "second@example.net delayed 4.4.7 temporary -"}},
        ReportCase{"StatusWithCommentBasicCodeOrOnlyItsClass",
                   Dsn(kOddStatusFields),
                   ReportKind::kDeliveryStatus,
                   {"comment@example.net failed 5.1.1 mailbox-gone -",
                    "basic@example.net failed 5.1.1 mailbox-gone -",
                    "finer@example.net failed 5.1.1 mailbox-gone -",
                    "noaction@example.net failed 5.2.1 mailbox-gone -",
                    "named@example.net failed 5.1.2 mailbox-gone -"}},
        ReportCase{"Utf8AddressWrittenInAsciiPart",
                   Dsn(kUtf8AddressInAsciiPart),
                   ReportKind::kDeliveryStatus,
                   {"j\xc3\xbcrgen@b\xc3\xbcro.example failed 5.1.1 mailbox-gone -"}},
        ReportCase{"CarriageReturnLineEnds",
                   "Content-Type: multipart/report; boundary=cr\r\r--cr\r"
                   "Content-Type: message/delivery-status\r\rReporting-MTA: dns; a\r\r"
                   "Final-Recipient: rfc822; cr@example.net\rAction: failed\rStatus: 5.1.1\r"
                   "Remote-MTA: dns; mx.example.net\r\r--cr--\r",
                   ReportKind::kDeliveryStatus,
                   {"cr@example.net failed 5.1.1 mailbox-gone mx.example.net"}},
        ReportCase{"MixedLineEnds",
                   "Content-Type: multipart/report; boundary=mx\r\n\n--mx\r"
                   "Content-Type: message/delivery-status\n\r\nReporting-MTA: dns; a\r\r\n"
                   "Final-Recipient: rfc822; mixed@example.net\nAction: failed\r\n"
                   "Status: 5.7.1\rDiagnostic-Code: smtp; 554 5.7.1 rejected\r\n"
                   "\tby policy\n--mx--\n",
                   ReportKind::kDeliveryStatus,
                   {"mixed@example.net failed 5.7.1 policy -"}},
        ReportCase{"BoundaryParameterMissing",
                   Report("multipart/report; report-type=delivery-status",
                          "--lost\r\nContent-Type: message/delivery-status\r\n\r\n"
                          "Reporting-MTA: dns; a\r\n\r\n" +
                              kUnknownUser + "--lost--\r\n"),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone mx.example.net"}},
        ReportCase{"BoundaryParameterWrong",
                   Report("multipart/report; boundary=\"said\"",
                          "preamble\r\n--used\r\nContent-Type: text/plain\r\n\r\nx\r\n"
                          "--used\r\nContent-Type: message/delivery-status\r\n\r\n"
                          "Reporting-MTA: dns; a\r\n\r\n" +
                              kUnknownUser),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone mx.example.net"}},
        ReportCase{"TruncatedInsideDiagnostic",
                   Dsn(kUnknownUser).substr(0, Dsn(kUnknownUser).find("User unknown")),
                   ReportKind::kDeliveryStatus,
                   {"gone@example.net failed 5.1.1 mailbox-gone mx.example.net"}},
        ReportCase{"Base64StatusPart",
                   Report("multipart/report; boundary=b",
                          "--b\r\nContent-Type: message/delivery-status\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n" +
                              Wrapped(Base64Encode("Reporting-MTA: dns; a\r\n\r\n" + kPolicy)) +
                              "--b--\r\n"),
                   ReportKind::kDeliveryStatus,
                   {"a@provider.example failed 5.7.1 policy mx1.provider.example"}},
        ReportCase{"AutoReplyQuotingABounceIsOnlyAReply",
                   "From: away@example.net\r\nAuto-Submitted: auto-replied\r\n"
                   "Subject: Re: the post\r\n\r\nI am away. You wrote:\r\n"
                   "> The following address(es) failed:\r\n>\r\n  gone@example.net\r\n",
                   ReportKind::kAutoReply,
                   {}},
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

// ClassOfFailure weighs the status and the diagnostic together. The status alone decides the
// common cases: x.1.1, x.1.10 and x.2.1 give mailbox-gone, x.2.2 gives temporary under 4 or 5,
// x.7.x gives policy, and x.6.x and x.3.4 give content. Where the status is empty or 5.0.0, the
// wording decides. The comments inside the list note where wording overrides the status.
TEST(ReportClasses, StatusAndDiagnosticDecideWhoseFaultItIs) {
    struct Case {
        const char* status;
        const char* diagnostic;
        FailureClass expected;
    };
    // Each case prints its status and diagnostic on failure, because the loop gives the cases no
    // names.
    for (const Case& c : {
             // Among the cases below: "[BL21]" counts as a block-list code, but "bl21" inside a
             // host name does not. A 4.x status keeps "user unknown" temporary. "Sender address
             // rejected" or a failure after MAIL FROM is a policy refusal of the list, not of the
             // member. "Connection refused" stays unknown.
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
             // Receivers that give 5.7.1 for every refusal still say which one it was.
             Case{"5.7.1", "<x@example.net>: Recipient address rejected: User unknown",
                  FailureClass::kMailboxGone},
             Case{"5.7.1", "RESOLVER.ADR.RecipientNotFound; not found", FailureClass::kMailboxGone},
             Case{"5.7.1", "No such user here", FailureClass::kMailboxGone},
             Case{"5.7.1", "mailbox does not exist", FailureClass::kMailboxGone},
             // A block of the sender under a code about the mailbox is a block: the list
             // must not lose members for it.
             Case{"5.1.1", "Client host [192.0.2.1] blocked using zen.spamhaus.org",
                  FailureClass::kPolicy},
             Case{"5.1.0",
                  "<list@example.org>: Sender address rejected: User unknown in local "
                  "recipient table",
                  FailureClass::kPolicy},
             Case{"5.0.0",
                  "SMTP error from remote mail server after MAIL FROM:<list@example.org>:"
                  " 550 user unknown",
                  FailureClass::kPolicy},
             Case{"5.1.8", "Access denied, bad outbound sender", FailureClass::kPolicy},
             // The answer about the mailbox wins over a host name that happens to say spam.
             Case{"5.1.1", "550 5.1.1 user unknown at spamfilter.example.net",
                  FailureClass::kMailboxGone},
             Case{"4.7.0",
                  "[TSS04] Messages from 192.0.2.1 temporarily deferred due to user "
                  "complaints",
                  FailureClass::kPolicy},
             Case{"4.7.1", "Greylisted, please try again later", FailureClass::kTemporary},
             Case{"", "554 Your IP 192.0.2.1 is listed.", FailureClass::kPolicy},
             Case{"", "550 User not listed in Domino Directory", FailureClass::kMailboxGone},
             Case{"4.1.1", "user unknown (will retry)", FailureClass::kTemporary},
             Case{"5.7.0",
                  "This message was blocked because its content presents a potential "
                  "security issue",
                  FailureClass::kContent},
             Case{"5.7.1", "message content rejected as spam", FailureClass::kPolicy},
             Case{"5.7.1", "Attachment type not allowed", FailureClass::kContent},
             Case{"5.6.1", "virus found", FailureClass::kContent},
             Case{"5.2.1", "The email account that you tried to reach is disabled",
                  FailureClass::kMailboxGone},
             Case{"", "554 delivery error: dd This user doesn't have a yahoo.com account",
                  FailureClass::kMailboxGone},
             Case{"", "553 [BL21] Connections not accepted from 192.0.2.1", FailureClass::kPolicy},
             Case{"", "554 RBL rejection", FailureClass::kPolicy},
             Case{"", "554 rejected, sender listed at bl.example.org", FailureClass::kPolicy},
             Case{"", "554 mail from mta.bl21.example refused", FailureClass::kUnknown},
             Case{"", "550 SPF check failed", FailureClass::kPolicy},
             Case{"", "connect to mx.example.net[192.0.2.9]:25: Connection refused",
                  FailureClass::kUnknown},
             Case{"", "552 message size exceeds fixed maximum", FailureClass::kContent},
         })
        EXPECT_EQ(ClassOfFailure(c.status, c.diagnostic), c.expected)
            << c.status << " " << c.diagnostic;
}

// Automatic replies by their subject alone, in the languages and encodings mail programs
// write them.
TEST(AutoReplies, KnownBySubjectInAnyOfTheCommonLanguagesAndEncodings) {
    struct Case {
        const char* subject;
        ReportKind expected;
    };
    // Subjects in Q and B encoded words must be decoded before they are matched, including a
    // phrase split over two encoded words, a Latin-1 encoded word and raw Latin-1 bytes. A subject
    // that only talks about automatic replies, or one with just "Antwort", must stay an ordinary
    // message.
    for (const Case& c : {
             Case{"Automatic reply: the post", ReportKind::kAutoReply},
             Case{"=?UTF-8?Q?Automatische_Antwort?=: the post", ReportKind::kAutoReply},
             Case{"=?utf-8?B?QXV0b21hdGlzY2hlIEFudHdvcnQ=?= the post", ReportKind::kAutoReply},
             Case{"Abwesenheitsnotiz: the post", ReportKind::kAutoReply},
             Case{"=?ISO-8859-1?Q?R=E9ponse_automatique?= : the post", ReportKind::kAutoReply},
             Case{"=?UTF-8?Q?R=C3=A9ponse?= =?UTF-8?Q?_automatique?=", ReportKind::kAutoReply},
             Case{"Message d'absence", ReportKind::kAutoReply},
             Case{"Respuesta autom\xc3\xa1tica: the post", ReportKind::kAutoReply},
             Case{"Respuesta autom\xe1tica: the post", ReportKind::kAutoReply},  // raw Latin-1
             Case{"Fuera de la oficina", ReportKind::kAutoReply},
             Case{"Re: automatic replies are a nuisance", ReportKind::kNotAReport},
             Case{"=?UTF-8?Q?Antwort?=", ReportKind::kNotAReport},
         }) {
        // The sender is no daemon and there is no Auto-Submitted header, so only the subject can
        // make this an automatic reply.
        std::string message =
            std::string("From: a@example.net\r\nSubject: ") + c.subject + "\r\n\r\nAway.\r\n";
        EXPECT_EQ(ReadDeliveryReport(message).kind, c.expected) << c.subject;
    }
}

// What a report says reaches logs and the owners' mail: the texts come out as UTF-8
// without control bytes, and an address with control bytes is no address.
TEST(ReportTexts, ComeOutAsUtf8WithoutControlBytes) {
    // There are three groups. The second address holds a control byte, so the whole recipient is
    // dropped and two remain. In the diagnostic, the Latin-1 byte becomes a two-byte UTF-8
    // sequence and the escape byte becomes a space, keeping the "[2J" after it. The remote MTA is
    // instead cut at its control byte.
    DeliveryReport report = ReadDeliveryReport(
        Dsn("Final-Recipient: rfc822; latin@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n"
            "Diagnostic-Code: smtp; 550 5.1.1 Empf\xe4nger unbekannt\x1b[2J\r\n\r\n"
            "Final-Recipient: rfc822; bad\x01@example.net\r\nAction: failed\r\n"
            "Status: 5.1.1\r\n\r\n"
            "Final-Recipient: rfc822; host@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n"
            "Remote-MTA: dns; mx.example.net\x1b[31m\r\n\r\n"));
    ASSERT_EQ(report.recipients.size(), 2U);
    EXPECT_EQ(report.recipients[0].recipient, "latin@example.net");
    EXPECT_EQ(report.recipients[0].diagnostic, "550 5.1.1 Empf\xc3\xa4nger unbekannt [2J");
    EXPECT_EQ(report.recipients[1].recipient, "host@example.net");
    EXPECT_EQ(report.recipients[1].remoteMta, "mx.example.net");

    // A C1 control written as UTF-8 goes too; a long diagnostic is cut between characters.
    std::string longText;
    while (longText.size() < 3000) longText += "\xc3\xa4";
    // "\xc2\x9b" is a two-byte UTF-8 control character between "x" and "y". The first five bytes
    // expected below show it became a single space.
    DeliveryReport cut = ReadDeliveryReport(
        Dsn("Final-Recipient: rfc822; a@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n"
            "Diagnostic-Code: smtp; x\xc2\x9by " +
            longText + "\r\n\r\n"));
    ASSERT_EQ(cut.recipients.size(), 1U);
    const std::string& diagnostic = cut.recipients[0].diagnostic;
    EXPECT_EQ(diagnostic.substr(0, 5), "x y \xc3");
    // The diagnostic is cut to a length between 1900 and 2000 bytes, yet it must end on a whole
    // two-byte character.
    EXPECT_LE(diagnostic.size(), 2000U);
    EXPECT_GT(diagnostic.size(), 1900U);
    EXPECT_EQ(diagnostic.substr(diagnostic.size() - 2), "\xc3\xa4");
}

// A "report" of 50 MB costs what its first part costs: only the start of a message is
// read, where every report puts its own parts before the returned message.
TEST(LargeReports, OnlyTheStartIsReadAndItsReportFound) {
    const std::string block =
        "Final-Recipient: rfc822; many@example.net\r\nAction: failed\r\n"
        "Status: 5.1.1\r\n\r\n";
    std::string blocks;
    while (blocks.size() < 50 * 1024 * 1024) blocks += block;
    DeliveryReport report = ReadDeliveryReport(Dsn(blocks));
    EXPECT_EQ(report.kind, ReportKind::kDeliveryStatus);
    ASSERT_FALSE(report.recipients.empty());
    EXPECT_EQ(report.recipients.front().recipient, "many@example.net");
    EXPECT_LT(report.recipients.size(), 2 * 1024 * 1024 / block.size());

    // One 50 MiB line after a complete report still leaves exactly one recipient. The same line
    // after only a Subject is no report at all.
    std::string oneLine(50 * 1024 * 1024, 'x');
    EXPECT_EQ(ReadDeliveryReport(Dsn(kUnknownUser) + oneLine).recipients.size(), 1U);
    EXPECT_EQ(ReadDeliveryReport("Subject: x\r\n\r\n" + oneLine).kind, ReportKind::kNotAReport);
}

// Forms that would cost time growing with the square of their size if read naively: a
// plain report naming tens of thousands of addresses, a status part of one endless block,
// a subject full of beginnings of encoded words.
TEST(LargeReports, ManyAddressesOrFieldsOrWordBeginningsStayCheap) {
    std::string qmail =
        "Subject: failure notice\n\nThis is the qmail-send program at a.\n"
        "This is a permanent error.\n\n";
    // 60000 addresses in plain-text form give exactly 1000 recipients, so the count is capped
    // there. The header holds only a Subject, so the qmail-send wording alone marks it as a
    // report.
    for (int i = 0; i < 60000; ++i)
        qmail += "<m" + std::to_string(i) + "@example.net>:\nSorry (#5.1.1)\n\n";
    DeliveryReport many = ReadDeliveryReport(qmail);
    EXPECT_EQ(many.kind, ReportKind::kDeliveryStatus);
    EXPECT_EQ(many.recipients.size(), 1000U);

    // About 900 KiB of X-Field lines, with no blank line, come before the recipient group in the
    // status part. The group still has to be found after that one long block.
    std::string fields;
    while (fields.size() < 900 * 1024) fields += "X-Field: value\r\n";
    DeliveryReport block = ReadDeliveryReport(Dsn(fields + kUnknownUser));
    ASSERT_EQ(block.recipients.size(), 1U);
    EXPECT_EQ(block.recipients[0].recipient, "gone@example.net");

    // About 900 KiB of repeated openings of encoded words, with a single closing "?=". The subject
    // must end as no report, and in time that does not grow with the square of its size.
    std::string subject;
    while (subject.size() < 900 * 1024) subject += "=?a?b?";
    EXPECT_EQ(ReadDeliveryReport("Subject: " + subject + "?=\r\n\r\nx\r\n").kind,
              ReportKind::kNotAReport);
}

}  // namespace
}  // namespace vorna
