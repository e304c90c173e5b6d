// The command message parser: keywords, the Subject, and the header block as mail really
// is (folded fields, several Return-Paths, automatic mail, boundaries).
#include "commands/command_parser.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/files.h"
#include "support/test_support.h"

namespace vorna {
namespace {

// One row for MatchKeyword: the input line, the code it must return, and what the line must hold
// afterwards, since MatchKeyword changes the string it is given.
struct KeywordCase {
    const char* name;
    std::string line;
    CommandCode code;
    std::string rest;  // the line afterwards
};

// Google Test prints a parameter through PrintTo in failure output; printing only the row's name
// keeps that output to one word.
void PrintTo(const KeywordCase& c, std::ostream* os) {
    *os << c.name;
}

class Keywords : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(Keywords, MatchAndShorten) {
    // A copy, because MatchKeyword rewrites its argument and GetParam() gives a const row.
    std::string line = GetParam().line;
    EXPECT_EQ(MatchKeyword(line), GetParam().code);
    EXPECT_EQ(line, GetParam().rest);
}

// The rows fix the matching rules: a keyword matches in any ASCII case after leading blanks, must
// be followed by a space or the line's end, and is never abbreviated; a tab is no separator and a
// byte above 0x7F is not case-folded. On kNone the line comes back untouched, so "ENDING now"
// stays whole although it begins with END; on a match the keyword and the blanks after it are cut,
// as "  WHO    list" becomes "list".
INSTANTIATE_TEST_SUITE_P(
    Table, Keywords,
    ::testing::Values(
        KeywordCase{"upper", "SUBSCRIBE list a@b", CommandCode::kSubscribe, "list a@b"},
        KeywordCase{"mixed_case", "Subscribe list", CommandCode::kSubscribe, "list"},
        KeywordCase{"lower", "unsubscribe list", CommandCode::kUnsubscribe, "list"},
        KeywordCase{"leading_and_inner_blanks", "  WHO    list", CommandCode::kWho, "list"},
        KeywordCase{"alone", "END", CommandCode::kEnd, ""},
        KeywordCase{"trailing_blanks", "LISTS   ", CommandCode::kLists, ""},
        KeywordCase{"attached_letters", "HELPME", CommandCode::kNone, "HELPME"},
        KeywordCase{"attached_to_first_match", "ENDING now", CommandCode::kNone, "ENDING now"},
        KeywordCase{"no_abbreviation", "SUBS list", CommandCode::kNone, "SUBS list"},
        KeywordCase{"which_not_who", "which", CommandCode::kWhich, ""},
        KeywordCase{"tab_is_no_separator", "WHO\tlist", CommandCode::kNone, "WHO\tlist"},
        KeywordCase{"confirm", "confirm subscribe l c", CommandCode::kConfirm, "subscribe l c"},
        KeywordCase{"approve", "APPROVE t ACCEPT", CommandCode::kApprove, "t ACCEPT"},
        KeywordCase{"reject", "reject t off topic", CommandCode::kReject, "t off topic"},
        KeywordCase{"discard", "Discard t", CommandCode::kDiscard, "t"},
        KeywordCase{"eight_bit_letters_do_not_fold", "\xE9nd", CommandCode::kNone, "\xE9nd"},
        KeywordCase{"empty", "", CommandCode::kNone, ""}),
    [](const ::testing::TestParamInfo<KeywordCase>& info) { return info.param.name; });

// StripReplyPrefix drops blanks at both ends and at most one leading "Re:" in any case, with the
// blanks after it; FirstWord and AfterFirstWord split at the first run of blanks.
TEST(Subject, ReplyPrefixAndBlanksGo) {
    EXPECT_EQ(StripReplyPrefix("  Re:  subscribe list  "), "subscribe list");
    EXPECT_EQ(StripReplyPrefix("RE:which"), "which");
    EXPECT_EQ(StripReplyPrefix("Re: Re: x"), "Re: x");  // one prefix only
    // It starts with "Re" but has no colon, so nothing is stripped.
    EXPECT_EQ(StripReplyPrefix("Regarding"), "Regarding");
    EXPECT_EQ(FirstWord("list rest of it"), "list");
    EXPECT_EQ(AfterFirstWord("list   rest of it"), "rest of it");
    // A single word leaves nothing after it, not the word again.
    EXPECT_EQ(AfterFirstWord("list"), "");
}

// Rows with no Content-Type expect "text/plain", so that is the value the reader fills in when the
// field is absent.
struct HeaderCase {
    const char* name;
    std::string message;
    std::string requester;
    std::string subject;
    std::string contentType;
    // As it appears on a delimiter line, with the two leading dashes; empty unless the type is
    // multipart.
    std::string boundary;
    // Why the message counts as automatic mail, such as "null return path" or the matching header
    // field; empty when it does not.
    std::string automatic;
    std::string firstBodyLine;  // "-" when the header ended at an empty line or the end
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class Headers : public ::testing::TestWithParam<HeaderCase> {
  protected:
    test::TempDir dir_;
};

// The header of the message, read from a file as the processor reads it.
CommandHeader HeaderOf(const test::TempDir& dir, const std::string& message) {
    // The message goes through FileOpenExisting and MessageReader rather than a string, so line
    // ends, folds and the end of the file are met as they are on disk.
    test::WriteFile(dir / "m.MSG", message);
    FileHandle file = FileOpenExisting(dir / "m.MSG", false);
    // EXPECT rather than ASSERT: Google Test's ASSERT macros return from the function, which
    // compiles only in a function returning void.
    EXPECT_TRUE(file);
    MessageReader reader(file);
    return ReadCommandHeader(reader);
}

TEST_P(Headers, AreRead) {
    const HeaderCase& c = GetParam();
    CommandHeader h = HeaderOf(dir_, c.message);
    EXPECT_EQ(h.requester, c.requester);
    EXPECT_EQ(h.subject, c.subject);
    EXPECT_EQ(h.contentType, c.contentType);
    EXPECT_EQ(h.boundary, c.boundary);
    EXPECT_EQ(h.automatic, c.automatic);
    // value_or maps an absent line onto the table's "-" marker, so one string column covers both
    // outcomes.
    EXPECT_EQ(h.firstBodyLine.value_or("-"), c.firstBodyLine);
}

// It starts with CRLF: appended after a header line, it supplies the empty line that ends the
// header block, so these rows expect no first body line.
const std::string kBody = "\r\nbody\r\n";

// Reply-To wins over From in either order, a later From replaces an earlier one, and the first
// Return-Path fixes the requester, so no later Return-Path, Reply-To or From changes it. An empty
// Return-Path leaves the requester empty and marks the mail automatic. Continuation lines join
// their field, even 5000 of them, and a line that is no field ends the header and becomes the
// first body line.
INSTANTIATE_TEST_SUITE_P(
    Table, Headers,
    ::testing::Values(
        HeaderCase{"from_only", "From: A <a@x>\r\nSubject:  help \r\n" + kBody, "a@x", "help",
                   "text/plain", "", "", "-"},
        HeaderCase{"reply_to_wins_over_later_from", "Reply-To: r@x\r\nFrom: f@x\r\n" + kBody, "r@x",
                   "", "text/plain", "", "", "-"},
        HeaderCase{"later_from_replaces_earlier", "From: f1@x\r\nFrom: f2@x\r\n" + kBody, "f2@x",
                   "", "text/plain", "", "", "-"},
        HeaderCase{"return_path_locks",
                   "Return-Path: <rp@x>\r\nReply-To: r@x\r\nFrom: f@x\r\n" + kBody, "rp@x", "",
                   "text/plain", "", "", "-"},
        HeaderCase{"second_return_path_is_the_senders_text",
                   "Return-Path: <mallory@evil.test>\r\nReturn-Path: <owner@x>\r\n" + kBody,
                   "mallory@evil.test", "", "text/plain", "", "", "-"},
        HeaderCase{"empty_return_path_stays_empty", "Return-Path: <>\r\nFrom: f@x\r\n" + kBody, "",
                   "", "text/plain", "", "null return path", "-"},
        HeaderCase{"postmaster_from", "From: Postmaster@x\r\n" + kBody, "Postmaster@x", "",
                   "text/plain", "", "sender Postmaster@x", "-"},
        HeaderCase{"mailer_daemon_reply_to", "From: f@x\r\nReply-To: mailer-daemon@x\r\n" + kBody,
                   "mailer-daemon@x", "", "text/plain", "", "sender mailer-daemon@x", "-"},
        HeaderCase{"folded_from",
                   "From: \"A long display name\"\r\n <alice@example.org>\r\n" + kBody,
                   "alice@example.org", "", "text/plain", "", "", "-"},
        HeaderCase{"quoted_boundary",
                   "From: a@x\r\nContent-Type: multipart/mixed; boundary=\"b1 b2\"\r\n" + kBody,
                   "a@x", "", "multipart/mixed", "--b1 b2", "", "-"},
        HeaderCase{"unquoted_boundary_on_a_continuation",
                   "From: a@x\r\nContent-type: Multipart/Alternative;\r\n\tcharset=x; "
                   "boundary=abc;x=y\r\n" +
                       kBody,
                   "a@x", "", "Multipart/Alternative", "--abc", "", "-"},
        HeaderCase{"boundary_of_a_single_part_is_ignored",
                   "From: a@x\r\nContent-Type: text/html; boundary=abc\r\n" + kBody, "a@x", "",
                   "text/html", "", "", "-"},
        HeaderCase{"auto_submitted", "From: a@x\r\nAuto-Submitted: auto-replied; x=1\r\n" + kBody,
                   "a@x", "", "text/plain", "", "Auto-Submitted: auto-replied", "-"},
        HeaderCase{"auto_submitted_no", "From: a@x\r\nAuto-Submitted: No\r\n" + kBody, "a@x", "",
                   "text/plain", "", "", "-"},
        HeaderCase{"precedence_list", "From: a@x\r\nPrecedence: LIST\r\n" + kBody, "a@x", "",
                   "text/plain", "", "Precedence: LIST", "-"},
        HeaderCase{"precedence_other", "From: a@x\r\nPrecedence: first-class\r\n" + kBody, "a@x",
                   "", "text/plain", "", "", "-"},
        HeaderCase{"no_empty_line", "From: a@x\r\nSubject: s\r\nSUBSCRIBE list\r\n", "a@x", "s",
                   "text/plain", "", "", "SUBSCRIBE list"},
        HeaderCase{"bare_lf_and_no_end", "From: a@x\nSubject: s", "a@x", "s", "text/plain", "", "",
                   "-"},
        HeaderCase{"huge_folded_field",
                   "From: a@x\r\nX-Long: " +
                       [] {
                           std::string s;
                           // Each piece begins with a space, so all 5000 continue X-Long: one
                           // field of 5000 × 7 = 35000 bytes, after which the Subject must still
                           // be found.
                           for (int i = 0; i < 5000; ++i) s += " part\r\n";
                           return s;
                       }() +
                       "Subject: after\r\n" + kBody,
                   "a@x", "after", "text/plain", "", "", "-"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

// When a field that names the requester cannot be parsed, the problem text says which field and
// why, and the requester is left empty.
struct RequesterCase {
    const char* name;
    std::string headers;
    std::string requester;
    std::string problem;
};

void PrintTo(const RequesterCase& c, std::ostream* os) {
    *os << c.name;
}

class Requester : public ::testing::TestWithParam<RequesterCase> {
  protected:
    test::TempDir dir_;
};

TEST_P(Requester, IsReadWithTheAddressParser) {
    const RequesterCase& c = GetParam();
    // kBody closes the header block after the row's fields.
    CommandHeader h = HeaderOf(dir_, c.headers + kBody);
    EXPECT_EQ(h.requester, c.requester);
    EXPECT_EQ(h.requesterProblem, c.problem);
}

// Quoted commas and comments do not split an address; several From addresses are resolved only
// through Sender; of two Reply-To addresses the first is taken; an empty group in Reply-To falls
// back to From. A field that cannot be read leaves no requester even when a readable From follows
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, Requester,
    ::testing::Values(
        RequesterCase{"quoted_comma", "From: \"Doe, John\" <j@example.org>\r\n", "j@example.org",
                      ""},
        RequesterCase{"comment", "From: j@example.org (John, Doe)\r\n", "j@example.org", ""},
        RequesterCase{"several_with_sender", "From: a@x, b@x\r\nSender: S <s@x>\r\n", "s@x", ""},
        RequesterCase{"reply_to_first_of_two", "Reply-To: r1@x, r2@x\r\nFrom: f@x\r\n", "r1@x", ""},
        RequesterCase{"empty_reply_to_group_leaves_from", "Reply-To: nobody:;\r\nFrom: f@x\r\n",
                      "f@x", ""},
        RequesterCase{"unclosed_from", "From: Name <user@example.org\r\n", "",
                      "the From header cannot be read (no closing angle bracket)"},
        RequesterCase{"several_without_sender", "From: a@x, b@x\r\n", "",
                      "the From header cannot be read (several addresses and no Sender)"},
        RequesterCase{"unreadable_reply_to", "Reply-To: \"r@x\r\nFrom: f@x\r\n", "",
                      "the Reply-To header cannot be read (unbalanced quote)"},
        RequesterCase{"unreadable_return_path", "Return-Path: <rp@x\r\nFrom: f@x\r\n", "",
                      "the Return-Path header cannot be read (no closing angle bracket)"}),
    [](const ::testing::TestParamInfo<RequesterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorna
