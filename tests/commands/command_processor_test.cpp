// The command processor in process, with a small language of its own so that every echo,
// text and line end of a reply can be compared exactly: the three line modes, CONFIRM's
// special cases, END, the "-" line, the not-plain-text notice and the ReplyToErrors rule.
#include "commands/command_processor.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/test_support.h"

namespace vorna {
namespace {

// Short bracketed texts let each reply be compared byte for byte: %a takes the word or text the
// command gave, as in NC(hello), and %1 takes a number, as in LIMIT(4) or BIG(10000).
const char* kTexts =
    "Commands.reply.Subject S\n"
    "Commands.reply.NoCommand NC(%a)\n"
    "Commands.reply.NoneValid NONE\n"
    "Commands.reply.End END\n"
    "Commands.reply.NotPlainText NP(%a)\n"
    "Commands.version V%a\n"
    "Commands.nohelpfile NOHELP\n"
    "Commands.ListNameNeeded NEEDNAME\n"
    "Commands.nosuchlist NOLIST(%a)\n"
    "Commands.toomanycommands LIMIT(%1)\n"
    "Commands.toolarge BIG(%1)\n"
    "ListAdmin.requestfrom answered %a\n"
    "ListChecker.logmail.ignored ignored %a\n";

class Processor : public ::testing::Test {
  protected:
    // Every test starts from these settings; replies go to deliver, which records them in sent_
    // instead of a queue.
    CommandSettings Settings(bool replyToErrors) {
        CommandSettings s;
        s.adminAddress = "admin@example.org";
        s.defaultLanguage = ParseLanguage("en", texts_);
        s.adminLanguage = s.defaultLanguage;
        s.replyToErrors = replyToErrors;
        s.plainTextFile = "";
        s.workDirectory = dir_.Path();
        // A fixed clock makes the Date field exact: zone -60 is written as +0100, so the zone
        // counts minutes with the opposite sign to the field's.
        s.clock = [] {
            DateTime t;
            t.year = 2026;
            t.month = 12;
            t.day = 10;
            t.hour = 20;
            t.minute = 45;
            t.second = 7;
            t.zone = -60;
            return t;
        };
        // It records "sender recipient", a newline, then the whole reply file; the file is read
        // during the call, because none is left once HandleCommandMessage returns.
        s.deliver = [this](std::string_view sender, std::string_view path,
                           std::string_view recipient, const LogIdentity&) {
            sent_.push_back(std::string(sender) + " " + std::string(recipient) + "\n" +
                            test::ReadFile(std::string(path)));
            return true;
        };
        return s;
    }
    // The reply's body (after its header block), or "(none)".
    std::string Run(const std::string& message, bool replyToErrors = true,
                    size_t limit = kCommandLinesPerMessage) {
        // Some tests call Run several times, so each call starts with no replies recorded.
        sent_.clear();
        test::WriteFile(dir_ / "m.MSG", message);
        CommandSettings s = Settings(replyToErrors);
        s.commandLimit = limit;
        CommandProcessor processor(std::move(s));
        bool sent =
            processor.HandleCommandMessage(dir_ / "m.MSG", LogIdentity{}) == ReplyOutcome::kSent;
        EXPECT_EQ(sent, !sent_.empty());
        if (sent_.empty()) return "(none)";
        // The first empty line ends the reply's header block; without one, the whole record comes
        // back.
        size_t body = sent_[0].find("\r\n\r\n");
        return body == std::string::npos ? sent_[0] : sent_[0].substr(body + 4);
    }

    test::TempDir dir_;
    std::vector<std::string> sent_;
    // A copy of kTexts that a test may edit before Run; Settings parses it afresh on every call.
    std::string texts_ = kTexts;
};

TEST_F(Processor, HeaderBlockAndCleanUp) {
    Run("From: A <a@example.org>\r\nSubject: version\r\n\r\n");
    ASSERT_EQ(sent_.size(), 1u);
    // The first line is the deliver record; the header block follows in a fixed order, and the
    // ASCII texts are declared iso-8859-1.
    EXPECT_EQ(sent_[0],
              "admin@example.org a@example.org\n"
              "Date: 10 Dec 2026 20:45:07 +0100\r\n"
              "From: admin@example.org\r\n"
              "To: a@example.org\r\n"
              "Subject: S\r\n"
              "MIME-version: 1.0\r\n"
              "Content-type: text/plain; charset=iso-8859-1\r\n"
              "Content-transfer-encoding: 8bit\r\n"
              "List-Help: <mailto:admin@example.org?body=HELP>\r\n"
              "Auto-Submitted: auto-replied\r\n"
              "\r\n"
              "==> version\r\nV2.3\r\n\r\n");
    // No reply file stays behind.
    DirSearch search;
    EXPECT_FALSE(search.First(dir_ / "*.###", false, true));
}

// A reply declares UTF-8 when its language file (or an echoed line) is UTF-8; other
// replies keep the charset they were written with. No reply file stays behind either way.
TEST_F(Processor, AReplyDeclaresUtf8WhenItHoldsUtf8) {
    struct Case {
        const char* version;  // the language's text for VERSION
        const char* command;
        const char* charset;
    };
    // The charset follows the bytes: a valid UTF-8 sequence in the language text or in an echoed
    // line makes the reply utf-8, and a lone 8-bit byte keeps iso-8859-1. One such byte anywhere
    // keeps iso-8859-1 even when another part is UTF-8, as the last row shows.
    for (const Case& c :
         {Case{"V%a", "version", "iso-8859-1"}, Case{"Versi\xc3\xb3n %a", "version", "utf-8"},
          Case{"Versi\xf3n %a", "version", "iso-8859-1"},
          Case{"V%a", "version\r\nh\xc3\xa9lp", "utf-8"},
          Case{"Versi\xc3\xb3n %a", "version\r\nh\xe9lp", "iso-8859-1"}}) {
        SCOPED_TRACE(c.version);
        // Reset first, since the previous row's edit is still in texts_; then the three characters
        // "V%a" are replaced by the row's VERSION text.
        texts_ = kTexts;
        texts_.replace(texts_.find("V%a"), 3, c.version);
        std::string body =
            Run("From: a@example.org\r\nSubject: x\r\n\r\n" + std::string(c.command));
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_NE(sent_[0].find("\r\nContent-type: text/plain; charset=" + std::string(c.charset) +
                                "\r\nContent-transfer-encoding: 8bit\r\n"),
                  std::string::npos)
            << sent_[0];
        std::string text(c.version);
        // Only the part before the placeholder is looked for, since the version number fills the
        // placeholder.
        EXPECT_NE(body.find(text.substr(0, text.find('%'))), std::string::npos) << body;
        DirSearch search;
        EXPECT_FALSE(search.First(dir_ / "*.###", false, true));
    }
}

// A reply subject beyond ASCII goes out as encoded words, whether the language file is
// UTF-8 or an old 8-bit one; an ASCII subject stays as the file has it (above).
TEST_F(Processor, ASubjectBeyondAsciiIsEncoded) {
    // The same words, once with a single 8-bit byte and once as UTF-8; both must come out as the
    // same UTF-8 encoded word.
    for (const char* subject : {"Ergebnisse f\xFCr Sie", "Ergebnisse f\xC3\xBCr Sie"}) {
        texts_ = kTexts;
        // find gives the start of "Subject S"; 8 characters on is the S, which is replaced by the
        // row's subject.
        texts_.replace(texts_.find("Subject S\n") + 8, 1, subject);
        Run("From: a@example.org\r\n\r\nVERSION\r\n");
        ASSERT_EQ(sent_.size(), 1u);
        // Q encoding: blanks become underscores, and each byte beyond ASCII is written as =XX.
        EXPECT_NE(sent_[0].find("\r\nSubject: =?UTF-8?Q?Ergebnisse_f=C3=BCr_Sie?=\r\n"),
                  std::string::npos)
            << sent_[0];
    }
}

struct ReplyCase {
    const char* name;
    std::string subject;
    std::string headers;
    std::string body;
    std::string reply;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class Replies : public Processor, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AreExact) {
    const ReplyCase& c = GetParam();
    // Each row's message has a From, the row's Subject and extra headers, an empty line, then the
    // row's body.
    EXPECT_EQ(
        Run("From: a@example.org\r\nSubject: " + c.subject + "\r\n" + c.headers + "\r\n" + c.body),
        c.reply);
}

// These three lines follow the NP notice in every reply to a message that is not plain text.
const std::string kThreeLines =
    "This mailing list processor expects plain text commands,\r\n"
    "and is not configured to accept HTML or other nonstandard\r\n"
    "rubbish.  Please configure your e-mail software to send plain text.\r\n";

// Before any command, a body line that is no command is echoed with NC, its first word and an
// extra blank line; after a command such lines pass silently, and an invalid CONFIRM ends the
// commands without a word. A reply with no command ends in NONE. In a multipart message only the
// first part's body is read, and nothing is read without its boundary. A control byte shows as "?"
// in texts but stays in the echo.
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    ::testing::Values(
        ReplyCase{"unrecognised_body_line", "", "", "hello world\r\n",
                  "==> hello world\r\nNC(hello)\r\n\r\n\r\nNONE\r\n"},
        ReplyCase{"nothing_after_end", "", "", "VERSION\r\nEND\r\nVERSION\r\n",
                  "==> VERSION\r\nV2.3\r\n\r\n==> END\r\nEND\r\n\r\n"},
        ReplyCase{"empty_and_quoted_lines_skipped", "", "", "\r\n  > VERSION\r\n   VERSION  \r\n",
                  "==> VERSION\r\nV2.3\r\n\r\n"},
        ReplyCase{"subject_command_then_commands_only", "Re: version", "",
                  "VERSION\r\nthanks\r\nVERSION\r\n",
                  "==> version\r\nV2.3\r\n\r\n==> VERSION\r\nV2.3\r\n\r\n"},
        ReplyCase{"subject_without_command", "hello", "", "VERSION\r\n",
                  "==> VERSION\r\nV2.3\r\n\r\n"},
        ReplyCase{"invalid_confirm_in_body", "", "", "CONFIRM nothing\r\nconfirm help me\r\n",
                  "==> CONFIRM nothing\r\nNC(nothing)\r\n\r\n==> confirm help me\r\nNC(me)\r\n\r\n"
                  "NONE\r\n"},
        ReplyCase{"invalid_confirm_stops_follow_up_silently", "VERSION", "",
                  "CONFIRM junk\r\nVERSION\r\n", "==> VERSION\r\nV2.3\r\n\r\n"},
        ReplyCase{"invalid_confirm_in_subject_is_no_command", "confirm junk", "", "VERSION\r\n",
                  "==> VERSION\r\nV2.3\r\n\r\n"},
        ReplyCase{"dash_line_ends_the_commands", "", "", "-- \r\nVERSION\r\n", "NONE\r\n"},
        ReplyCase{"list_name_needed_and_unknown", "", "", "WHO\r\nsubscribe nolist\r\n",
                  "==> WHO\r\nNEEDNAME\r\n\r\n==> subscribe nolist\r\nNOLIST(nolist)\r\n\r\n"},
        ReplyCase{"confirm_without_list", "", "", "confirm subscribe\r\n",
                  "==> confirm subscribe\r\nNEEDNAME\r\n"},
        ReplyCase{"help_without_file", "", "", "HELP me\r\n", "==> HELP me\r\nNOHELP\r\n\r\n"},
        ReplyCase{"empty_message", "", "", "", "NONE\r\n"},
        ReplyCase{"html_read_like_plain", "", "Content-Type: text/html\r\n", "VERSION\r\n",
                  "NP(text/html)\r\n" + kThreeLines + "==> VERSION\r\nV2.3\r\n\r\n"},
        ReplyCase{"multipart_first_part", "", "Content-Type: multipart/mixed; boundary=\"=_b\"\r\n",
                  "VERSION\r\n--=_b\r\nContent-Type: text/plain\r\nX: y\r\n\r\nEND\r\n--=_b\r\n"
                  "\r\nVERSION\r\n",
                  "NP(multipart/mixed)\r\n" + kThreeLines + "==> END\r\nEND\r\n\r\n"},
        ReplyCase{"multipart_without_its_boundary", "",
                  "Content-Type: multipart/mixed; boundary=zz\r\n", "VERSION\r\n",
                  "NP(multipart/mixed)\r\n" + kThreeLines + "NONE\r\n"},
        ReplyCase{"control_bytes_not_shown_in_texts", "", "", "bad\x01word x\r\n",
                  "==> bad\x01word x\r\nNC(bad?word)\r\n\r\n\r\nNONE\r\n"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// A reply the delivery queue cannot take is no answer: the caller keeps the command mail
// for the next pass, and the reply file is not left behind.
TEST_F(Processor, AReplyTheQueueCannotTakeLeavesTheCommandMailWaiting) {
    test::WriteFile(dir_ / "m.MSG", "From: a@example.org\r\nSubject: version\r\n\r\n");
    CommandSettings s = Settings(true);
    int tries = 0;
    // It refuses the reply, as a full or failing queue would, and counts the attempts.
    s.deliver = [&tries](std::string_view, std::string_view, std::string_view, const LogIdentity&) {
        ++tries;
        return false;
    };
    CommandProcessor processor(std::move(s));
    EXPECT_EQ(processor.HandleCommandMessage(dir_ / "m.MSG", LogIdentity{}),
              ReplyOutcome::kNotTaken);
    // Tried once, with no retry within the call.
    EXPECT_EQ(tries, 1);
    // The command mail stays and the reply file is gone, so the next pass starts from the same
    // state.
    EXPECT_EQ(test::FilesUnder(dir_.Path()), std::vector<std::string>{dir_ / "m.MSG"});
}

TEST_F(Processor, ReplyToErrorsOffAnswersOnlyCommands) {
    // A message that is not plain text and holds no command gets no reply at all when errors are
    // not answered.
    EXPECT_EQ(Run("From: a@example.org\r\nContent-Type: text/html\r\n\r\nhello\r\n", false),
              "(none)");
    // With a command in the message the reply goes out, and the NC echo of the earlier line stays
    // in it.
    EXPECT_EQ(Run("From: a@example.org\r\n\r\nhello\r\nVERSION\r\n", false),
              "==> hello\r\nNC(hello)\r\n\r\n\r\n==> VERSION\r\nV2.3\r\n\r\n");
}

TEST_F(Processor, MessagesThatGetNoReply) {
    // Each message names no one to answer or is automatic mail: no From, a null Return-Path, an
    // angle address holding a comma, Precedence junk, a MAILER-DAEMON sender, or Auto-Submitted.
    for (const char* message :
         {"Subject: no sender\r\n\r\nVERSION\r\n",
          "Return-Path: <>\r\nFrom: a@x\r\n\r\nVERSION\r\n",
          "From: <a@b,victim@c>\r\n\r\nVERSION\r\n",
          "From: a@x\r\nPrecedence: junk\r\n\r\nHELP\r\n", "From: MAILER-DAEMON@x\r\n\r\nHELP\r\n",
          "From: a@x\r\nAuto-Submitted: auto-generated\r\n\r\nHELP\r\n"}) {
        EXPECT_EQ(Run(message), "(none)") << message;
    }
}

// The requester is read whole: a quoted name with a comma is no list of two, and a field
// that cannot be read names nobody to answer.
TEST_F(Processor, RequesterIsTheAddressWhateverTheDisplayName) {
    // The display name may be quoted around a comma, a comment or encoded words, or a comment may
    // follow the address; each time the reply goes to the bare address, both in the deliver record
    // and in To.
    for (const char* from : {"\"Doe, John\" <j@example.org>", "Doe (John) <j@example.org>",
                             "=?UTF-8?Q?J=C3=B6hn?= <j@example.org>", "j@example.org (John)"}) {
        EXPECT_NE(Run(std::string("From: ") + from + "\r\n\r\nVERSION\r\n"), "(none)") << from;
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].substr(0, sent_[0].find('\n')), "admin@example.org j@example.org")
            << from;
        EXPECT_NE(sent_[0].find("\r\nTo: j@example.org\r\n"), std::string::npos) << sent_[0];
    }
    // An unclosed angle bracket, an unbalanced quote in Reply-To although From could be read, and
    // two From addresses with no Sender each leave no requester.
    for (const char* message : {"From: Name <j@example.org\r\n\r\nVERSION\r\n",
                                "Reply-To: \"x <j@example.org>\r\nFrom: j@example.org\r\n\r\n"
                                "VERSION\r\n",
                                "From: a@example.org, b@example.org\r\n\r\nVERSION\r\n"})
        EXPECT_EQ(Run(message), "(none)") << message;
}

TEST_F(Processor, ALongMessageStopsAtTheCommandLimit) {
    std::string body;
    for (int i = 0; i < 50; ++i) body += "VERSION\r\n";
    // With a limit of 4 and 50 VERSION lines, three are answered, then LIMIT(4) is written and no
    // later line is answered.
    std::string reply = Run("From: a@x\r\n\r\n" + body, true, 4);
    std::string expected;
    for (int i = 0; i < 3; ++i) expected += "==> VERSION\r\nV2.3\r\n\r\n";
    EXPECT_EQ(reply, expected + "LIMIT(4)\r\n");
}

// Bulk output (a listing, an archive file) that would take the reply past its limit is
// taken back and answered "too large"; what fits stays, later output gets what is left, and
// room stays kept for the echoes and answers of the lines still to come.
TEST_F(Processor, BulkOutputPastTheReplyLimitIsTakenBack) {
    CommandSettings s = Settings(true);
    s.replyLimit = 10000;
    // The reply is built directly rather than from a command mail, so Room can be watched after
    // each step.
    std::unique_ptr<CommandReply> reply = CommandReply::StartReply(s, "a@example.org");
    ASSERT_TRUE(reply);
    reply->SetCommandSeen();
    uint64_t all = reply->Room();  // the limit less the header block
    reply->ReserveLines(100);
    EXPECT_EQ(reply->Room(), all - 5000);  // the room kept is at most half the limit
    // A new reserve replaces the old one rather than adding to it: the room drops by two lines
    // only.
    reply->ReserveLines(2);
    EXPECT_EQ(reply->Room(), all - 2 * kReplyLineReserve);

    // Output that fits is kept whole and costs exactly its size.
    reply->Bounded([](MessageOutput& out) { out.Write(std::string(1000, 'x')); });
    uint64_t room = reply->Room();
    EXPECT_EQ(room, all - 2 * kReplyLineReserve - 1000);
    // One byte more than the room: the whole write is taken back, and the 12-byte BIG(10000) line
    // is written in its place.
    reply->Bounded([&](MessageOutput& out) { out.Write(std::string(room + 1, 'y')); });
    std::string big = "BIG(10000)\r\n";
    EXPECT_EQ(reply->Room(), room - big.size());
    // Room() is read before the write, so this fills the reply exactly to zero.
    reply->Bounded([&](MessageOutput& out) { out.Write(std::string(reply->Room(), 'z')); });
    EXPECT_EQ(reply->Room(), 0u);
    reply->ReserveLines(1);  // a line later, its room is free
    EXPECT_EQ(reply->Room(), kReplyLineReserve);
    ASSERT_EQ(reply->FinishReply(LogIdentity{}), ReplyOutcome::kSent);
    ASSERT_EQ(sent_.size(), 1u);
    // This drops the deliver record's first line, leaving the reply file as written.
    std::string message = sent_[0].substr(sent_[0].find('\n') + 1);
    // 10000 less the two reserved lines: everything else is filled, and the reserve stays unused.
    EXPECT_EQ(message.size(), 10000 - 2 * kReplyLineReserve);
    // The x's, the notice and the z's sit next to each other, so nothing of the y write was left
    // between them.
    EXPECT_NE(message.find(std::string(1000, 'x') + big + "zz"), std::string::npos);
    // The search starts after the header block, which may hold a y of its own.
    EXPECT_EQ(message.find('y', message.find("\r\n\r\n")), std::string::npos);
}

}  // namespace
}  // namespace vorna
