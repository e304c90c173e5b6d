// The automatic-mail check: which headers mark a message as automatic (bounces,
// autoresponders, other lists, the list's own mail coming back), which look alike but do
// not, and the sender it names, read through the header scanner as the daemon reads mail.
#include "text/automatic_mail.h"

#include <gtest/gtest.h>

#include <string>

#include "text/header_scanner.h"

namespace vorna {
namespace {

// The list's own marks that most cases are checked against. Judging by the own_list_id and
// own_x_loop cases, the first value is matched against List-Id and the second against X-Loop. The
// no_own_marks_to_look_for case swaps in a default-built OwnMailMarks, and then neither header
// counts.
const OwnMailMarks kTech{"tech.example.org", "tech@example.org"};

// One row of the table. Its name becomes the test's name through the lambda at the end of the
// instantiation, so it may hold only letters, digits and underscores, and no two rows may share
// one.
struct AutomaticCase {
    const char* name;
    std::string headers;  // the header block; an empty line and a body follow
    // When it is set, it is the exact text Reason() must return. The header name is written in its
    // usual spelling whatever the input used: "precedence: Junk" gives "Precedence: Junk".
    std::string reason;   // empty: not automatic
    // Every row names a sender, automatic or not. A row with no From and a null Return-Path
    // expects the literal "<>".
    std::string sender;
    // A default member, so only the row that tests empty marks has to name its own.
    OwnMailMarks own = kTech;
};

// GoogleTest calls this to show a parameter in failure messages. Without it, a struct that has no
// operator<< is shown as a dump of its bytes.
void PrintTo(const AutomaticCase& c, std::ostream* os) {
    *os << c.name;
}

class Automatic : public ::testing::TestWithParam<AutomaticCase> {};

// Each row's header block is run through the same chain the daemon uses, one field at a time, and
// all three answers of the check are compared.
TEST_P(Automatic, IsToldWithItsReasonAndSender) {
    const AutomaticCase& c = GetParam();
    // A blank line and a body line that looks like an Auto-Submitted header are added. Several
    // rows expect no reason, so they pass only if the scanner stops at the blank line and the body
    // never reaches Take.
    std::string message = c.headers + "\r\nAuto-Submitted: in the body, not a header\r\n";
    // The source, the reader and the scanner are built in this order because each one is
    // constructed from the one before it.
    StringSource source(message, 5);
    LineReader reader(source, 64);
    HeaderScanner scanner(reader);
    // One field object is reused: each Next call fills it again before it is read.
    HeaderField field;
    AutomaticMailCheck check(c.own);
    while (scanner.Next(field)) check.Take(field.Unfolded());
    // An exact compare. It also checks the cut in a_long_value_is_cut: 500 characters come back as
    // 120, after "Auto-Submitted: ".
    EXPECT_EQ(check.Reason(), c.reason);
    // IsAutomatic must agree with whether a reason is set, so no row can be automatic without
    // naming why.
    EXPECT_EQ(check.IsAutomatic(), !c.reason.empty());
    EXPECT_EQ(check.Sender(), c.sender);
}

const std::string kHuman = "Return-Path: <ann@example.net>\r\nFrom: Ann <ann@example.net>\r\n";

// Rules the rows fix. Only the first Return-Path counts: a null one after a real one is ignored.
// With no From, a null Return-Path gives "<>" as sender; a folded From after it supplies the
// sender while the reason stays the first mark found. The value of Auto-Submitted is compared
// without regard to case and may carry a comment or parameters. Precedence values match whole
// words only, so "listing" is no list. A List-Id matches with or without angle brackets, but not
// one that merely starts with the list's id.
INSTANTIATE_TEST_SUITE_P(
    Table, Automatic,
    ::testing::Values(
        AutomaticCase{"human_post", kHuman + "Subject: hi\r\nList-Id: <other.example.org>\r\n", "",
                      "ann@example.net"},
        AutomaticCase{"auto_replied_with_parameter",
                      kHuman + "Auto-Submitted: auto-replied; owner-email=\"a@b\"\r\n",
                      "Auto-Submitted: auto-replied", "ann@example.net"},
        AutomaticCase{"auto_generated_with_comment",
                      kHuman + "Auto-Submitted: Auto-Generated (vacation)\r\n",
                      "Auto-Submitted: Auto-Generated (vacation)", "ann@example.net"},
        AutomaticCase{"auto_submitted_no", kHuman + "Auto-Submitted: NO\r\n", "",
                      "ann@example.net"},
        AutomaticCase{"auto_submitted_no_with_comment",
                      kHuman + "Auto-Submitted: no (typed by hand)\r\n", "", "ann@example.net"},
        AutomaticCase{"auto_submitted_folded", kHuman + "Auto-Submitted:\r\n auto-notified\r\n",
                      "Auto-Submitted: auto-notified", "ann@example.net"},
        AutomaticCase{"precedence_bulk", kHuman + "Precedence: bulk\r\n", "Precedence: bulk",
                      "ann@example.net"},
        AutomaticCase{"precedence_junk", kHuman + "precedence: Junk\r\n", "Precedence: Junk",
                      "ann@example.net"},
        AutomaticCase{"precedence_list", kHuman + "Precedence: LIST\r\n", "Precedence: LIST",
                      "ann@example.net"},
        AutomaticCase{"precedence_first_class", kHuman + "Precedence: first-class\r\n", "",
                      "ann@example.net"},
        AutomaticCase{"precedence_listing_is_no_list", kHuman + "Precedence: listing\r\n", "",
                      "ann@example.net"},
        AutomaticCase{"null_return_path", "Return-Path: <>\r\nFrom: Ann <ann@example.net>\r\n",
                      "null return path", "ann@example.net"},
        AutomaticCase{"null_return_path_alone", "Return-Path: <>\r\nSubject: x\r\n",
                      "null return path", "<>"},
        AutomaticCase{"null_second_return_path_is_the_senders_text", kHuman + "Return-Path: <>\r\n",
                      "", "ann@example.net"},
        AutomaticCase{"no_return_path_is_not_null", "From: ann@example.net\r\n", "",
                      "ann@example.net"},
        AutomaticCase{"mailer_daemon_envelope",
                      "Return-Path: <MAILER-DAEMON@mx.example.net>\r\nFrom: x@example.net\r\n",
                      "sender MAILER-DAEMON@mx.example.net", "MAILER-DAEMON@mx.example.net"},
        AutomaticCase{"mailer_daemon_from_after_a_null_return_path",
                      "Return-Path: <>\r\nFrom: Mail Delivery System\r\n <Mailer-Daemon@mx>\r\n",
                      "null return path", "Mailer-Daemon@mx"},
        AutomaticCase{"postmaster_from", "From: POSTMASTER@example.net\r\n",
                      "sender POSTMASTER@example.net", "POSTMASTER@example.net"},
        AutomaticCase{"look_alike_senders",
                      "Return-Path: <postmaster-fan@example.net>\r\n"
                      "From: someone@mailer-daemon.example.net\r\n",
                      "", "postmaster-fan@example.net"},
        AutomaticCase{"own_list_id", kHuman + "List-Id: Tech talk <Tech.Example.ORG>\r\n",
                      "its own List-Id <Tech.Example.ORG>", "ann@example.net"},
        AutomaticCase{"own_list_id_folded",
                      kHuman + "List-Id: \"Tech\"\r\n\t<tech.example.org>\r\n",
                      "its own List-Id <tech.example.org>", "ann@example.net"},
        AutomaticCase{"own_list_id_without_brackets", kHuman + "List-Id: tech.example.org\r\n",
                      "its own List-Id <tech.example.org>", "ann@example.net"},
        AutomaticCase{"longer_list_id", kHuman + "List-Id: <tech.example.org.evil>\r\n", "",
                      "ann@example.net"},
        AutomaticCase{"own_x_loop", kHuman + "X-Loop: tech@example.org\r\n",
                      "X-Loop: tech@example.org", "ann@example.net"},
        AutomaticCase{"own_x_loop_in_brackets_among_others",
                      kHuman + "X-Loop: other@example.net\r\nX-Loop: <TECH@example.org>\r\n",
                      "X-Loop: TECH@example.org", "ann@example.net"},
        AutomaticCase{"foreign_x_loop", kHuman + "X-Loop: other@example.net\r\n", "",
                      "ann@example.net"},
        AutomaticCase{"no_own_marks_to_look_for",
                      kHuman + "List-Id: <tech.example.org>\r\nX-Loop: tech@example.org\r\n", "",
                      "ann@example.net", OwnMailMarks{}},
        AutomaticCase{"the_first_mark_is_named",
                      kHuman + "Precedence: junk\r\nAuto-Submitted: auto-replied\r\n",
                      "Precedence: junk", "ann@example.net"},
        AutomaticCase{"a_long_value_is_cut",
                      kHuman + "Auto-Submitted: " + std::string(500, 'a') + "\r\n",
                      "Auto-Submitted: " + std::string(120, 'a'), "ann@example.net"}),
    [](const ::testing::TestParamInfo<AutomaticCase>& info) { return info.param.name; });

// The whole local part must equal mailer-daemon or postmaster, in any case, and a bare local part
// without "@" counts too. A longer local part, the word inside the domain, or an empty string
// gives false.
TEST(DaemonAddress, IsTheWholeLocalPart) {
    EXPECT_TRUE(IsDaemonAddress("MAILER-DAEMON@example.org"));
    EXPECT_TRUE(IsDaemonAddress("mailer-daemon@example.org"));
    EXPECT_TRUE(IsDaemonAddress("Postmaster@example.org"));
    EXPECT_TRUE(IsDaemonAddress("postmaster"));
    EXPECT_FALSE(IsDaemonAddress("mailer-daemon-fan@example.org"));
    EXPECT_FALSE(IsDaemonAddress("someone@mailer-daemon.org"));
    EXPECT_FALSE(IsDaemonAddress(""));
}

}  // namespace
}  // namespace vorna
