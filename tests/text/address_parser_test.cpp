// The address reader: display names in every form, comments, encoded words, groups,
// obsolete forms, the malformed fields with their reasons; and the display-name and
// subject writers read back through it.
#include "text/address_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/encoded_words.h"

namespace vorna {
namespace {

// One parse case: expected holds the mailboxes in order, and failure holds the exact reason text,
// empty when the field is readable.
struct ParseCase {
    const char* name;
    std::string field;
    std::vector<NamedAddress> expected;  // empty with a failure
    std::string failure;
};

// Prints only the case name, keeping gtest from dumping the vectors.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class AddressParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AddressParserTest, ReadsMailboxesOrSaysWhyNot) {
    const ParseCase& c = GetParam();
    AddressList got = ParseAddressList(c.field);
    // The failure is compared with EXPECT so that a wrong reason still gets reported, and the size
    // with ASSERT so that the loop never indexes past the shorter list.
    EXPECT_EQ(got.failure, c.failure) << c.field;
    ASSERT_EQ(got.mailboxes.size(), c.expected.size()) << c.field;
    for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(got.mailboxes[i].displayName, c.expected[i].displayName) << c.field;
        EXPECT_EQ(got.mailboxes[i].address, c.expected[i].address) << c.field;
    }
}

// Builds the one-mailbox expectation that most cases need.
std::vector<NamedAddress> One(std::string name, std::string address) {
    return {NamedAddress{std::move(name), std::move(address)}};
}

// Most fields start with a blank, as header text does after the colon. The readable cases show
// that comments are dropped and adjacent encoded words join without their blank. They also show
// that a word in an unknown charset stays as written, encoded CR and LF become blanks, group names
// and empty members vanish while group members join the list, and a route is dropped. Each
// malformed case gives no mailboxes at all, so one bad member refuses the whole field.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressParserTest,
    ::testing::Values(
        // Display names, quoted or not.
        ParseCase{"BareAddress", " user@example.org", One("", "user@example.org"), ""},
        ParseCase{"AngleOnly", "<user@example.org>", One("", "user@example.org"), ""},
        ParseCase{"PlainName", " John Doe <j@x.org>", One("John Doe", "j@x.org"), ""},
        ParseCase{"QuotedWithComma", " \"Doe, John\" <j@x>", One("Doe, John", "j@x"), ""},
        ParseCase{"QuotedPairs", R"( "A \"B\" \\C" <a@x>)", One(R"(A "B" \C)", "a@x"), ""},
        ParseCase{"DotInName", " J. R. Doe <j@x>", One("J. R. Doe", "j@x"), ""},
        ParseCase{"NoSpaceBeforeAngle", "John<j@x>", One("John", "j@x"), ""},
        ParseCase{"QuotedNoSpace", "\"John\"<j@x>", One("John", "j@x"), ""},
        ParseCase{"AddressAsName", " j@x.org <j@x.org>", One("j@x.org", "j@x.org"), ""},
        ParseCase{"FoldedName", " \"Long\r\n Name\"\r\n <a@x>", One("Long Name", "a@x"), ""},
        ParseCase{"EightBitName", " J\xC3\xBCrgen <j@x>", One("J\xC3\xBCrgen", "j@x"), ""},
        // Comments.
        ParseCase{"CommentName", " j@x (John Doe)", One("", "j@x"), ""},
        ParseCase{"NestedComment", " (a (b) \\) c) John <j@x> (x(y)z)", One("John", "j@x"), ""},
        ParseCase{"CommentInsideAddress", "<j(c)@(d)x.org>", One("", "j@x.org"), ""},
        // Encoded words.
        ParseCase{"QUtf8", " =?UTF-8?Q?J=C3=BCrgen_M?= <j@x>", One("J\xC3\xBCrgen M", "j@x"), ""},
        ParseCase{"BUtf8", " =?utf-8?b?SsO8cmdlbg==?= <j@x>", One("J\xC3\xBCrgen", "j@x"), ""},
        ParseCase{"Latin1", " =?ISO-8859-1?Q?J=FCrgen?= <j@x>", One("J\xC3\xBCrgen", "j@x"), ""},
        ParseCase{"Latin9Euro", " =?iso-8859-15?q?=A4?= <e@x>", One("\xE2\x82\xAC", "e@x"), ""},
        ParseCase{"Windows1252", " =?windows-1252?Q?=93q=94?= <q@x>",
                  One("\xE2\x80\x9Cq\xE2\x80\x9D", "q@x"), ""},
        ParseCase{"Ascii", " =?us-ascii?Q?plain?= <p@x>", One("plain", "p@x"), ""},
        ParseCase{"AdjacentWordsJoin", " =?UTF-8?Q?a?= =?UTF-8?Q?b?= c <a@x>", One("ab c", "a@x"),
                  ""},
        ParseCase{"UnknownCharsetKept", " =?koi8-r?Q?x?= <a@x>", One("=?koi8-r?Q?x?=", "a@x"), ""},
        ParseCase{"QuotedEncodedWord", " \"=?UTF-8?Q?=C3=A9?=\" <a@x>", One("\xC3\xA9", "a@x"), ""},
        ParseCase{"EncodedLineBreakBlanked", " =?UTF-8?Q?a=0D=0AB?= <a@x>", One("a  B", "a@x"), ""},
        // Lists and groups.
        ParseCase{"TwoMailboxes",
                  " a@x, \"B\" <b@y>",
                  {NamedAddress{"", "a@x"}, NamedAddress{"B", "b@y"}},
                  ""},
        ParseCase{
            "EmptyMembers", " a@x, , b@y,", {NamedAddress{"", "a@x"}, NamedAddress{"", "b@y"}}, ""},
        ParseCase{"EmptyGroup", " undisclosed-recipients:;", {}, ""},
        ParseCase{"Group",
                  " team: a@x, B <b@y>;, c@z",
                  {NamedAddress{"", "a@x"}, NamedAddress{"B", "b@y"}, NamedAddress{"", "c@z"}},
                  ""},
        ParseCase{"GroupWithoutSemicolon", " team: a@x", One("", "a@x"), ""},
        // Obsolete forms.
        ParseCase{"Route", " <@relay.x,@other.y:j@x>", One("", "j@x"), ""},
        ParseCase{"SpacedDots", " john . doe @ example . org", One("", "john.doe@example.org"), ""},
        ParseCase{"QuotedLocalPart", " \"john\"@x", One("", "john@x"), ""},
        ParseCase{"QuotedLocalPartKept", " \"john doe\"@x", One("", "\"john doe\"@x"), ""},
        ParseCase{"DomainLiteral", " root@[127.0.0.1]", One("", "root@[127.0.0.1]"), ""},
        // Malformed.
        ParseCase{"NoClosingAngle", " Name <user@example.org", {}, "no closing angle bracket"},
        ParseCase{"NoOpeningAngle", " user@example.org>", {}, "no opening angle bracket"},
        ParseCase{"UnbalancedQuote", " \"Doe, John <j@x>", {}, "unbalanced quote"},
        ParseCase{"UnclosedComment", " j@x (John", {}, "unbalanced parenthesis"},
        ParseCase{"StrayParenthesis", " j@x)", {}, "unbalanced parenthesis"},
        ParseCase{"NameOnly", " Name", {}, "no domain"},
        ParseCase{"UnquotedComma", " Doe, John <j@x>", {}, "no domain"},
        ParseCase{"EmptyAngle", " Name <>", {}, "empty address"},
        ParseCase{"NoLocalPart", " <@x>", {}, "unreadable route"},
        ParseCase{"AtFirst", " @x", {}, "no local part"},
        ParseCase{"EmptyDomain", " a@", {}, "no domain"},
        ParseCase{"TwoAts", " a@b@c", {}, "more than one at sign"},
        ParseCase{"MissingComma", " a@x b@y", {}, "more than one at sign"},
        ParseCase{"TextAfterAngle", " <a@x> b", {}, "text after the address"},
        ParseCase{"NestedGroup", " a: b: c@x;;", {}, "group inside a group"},
        ParseCase{"StraySemicolon", " a@x; b@y", {}, "semicolon outside a group"},
        ParseCase{"ControlByte", std::string(" a\0b@x", 6), {}, "control character"},
        ParseCase{"DoubleDotDomain", " a@x..y", {}, "unreadable domain"},
        ParseCase{"NameWithoutAngles", " John Doe j@x", {}, "unreadable local part"},
        ParseCase{"BlankInDomain", " j@example org", {}, "unreadable domain"},
        ParseCase{"Unterminated literal", " a@[1.2", {}, "unbalanced square bracket"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        // Test names cannot hold blanks, so "Unterminated literal" becomes "Unterminated_literal".
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

// A single-mailbox field with two mailboxes fails with "more than one address" and gives none
// back. An empty group, or nothing at all, fails with "no address".
TEST(AddressParser, SingleMailboxFieldsTakeExactlyOne) {
    EXPECT_EQ(ParseSingleMailbox(" \"Doe, John\" <j@example.org>").mailboxes.at(0).address,
              "j@example.org");
    EXPECT_EQ(ParseSingleMailbox(" a@x, b@y").failure, "more than one address");
    EXPECT_TRUE(ParseSingleMailbox(" a@x, b@y").mailboxes.empty());
    EXPECT_EQ(ParseSingleMailbox(" undisclosed-recipients:;").failure, "no address");
    EXPECT_EQ(ParseSingleMailbox("").failure, "no address");
}

TEST(AddressParser, ReturnPathTakesTheNullPath) {
    // The null path " <>" is readable and gives one mailbox with an empty address, whereas " Name
    // <>" in an address list fails as an empty address.
    AddressList null = ParseReturnPath(" <>");
    ASSERT_TRUE(null.Readable());
    ASSERT_EQ(null.mailboxes.size(), 1u);
    EXPECT_EQ(null.mailboxes[0].address, "");
    EXPECT_EQ(ParseReturnPath(" <bounce@example.org>").mailboxes.at(0).address,
              "bounce@example.org");
    // Angle brackets are optional here.
    EXPECT_EQ(ParseReturnPath(" bounce@example.org").mailboxes.at(0).address, "bounce@example.org");
    EXPECT_EQ(ParseReturnPath(" <bounce@example.org").failure, "no closing angle bracket");
}

TEST(AddressParser, LongInputIsReadInFullOrRefused) {
    std::string many;
    // The trailing ", " leaves an empty last member, which is skipped, so exactly 5000 mailboxes
    // come back.
    for (int i = 0; i < 5000; ++i) many += "m" + std::to_string(i) + "@example.org, ";
    AddressList list = ParseAddressList(many);
    ASSERT_TRUE(list.Readable());
    ASSERT_EQ(list.mailboxes.size(), 5000u);
    EXPECT_EQ(list.mailboxes.back().address, "m4999@example.org");

    std::string longName(100000, 'n');
    // A 100000-octet display name is kept whole rather than cut.
    EXPECT_EQ(ParseSingleMailbox(longName + " <a@x>").mailboxes.at(0).displayName, longName);
    // Deep comments and endless openings neither recurse nor loop.
    EXPECT_EQ(ParseAddressList(std::string(100000, '(') + "a@x").failure, "unbalanced parenthesis");
    // Balanced nesting 100000 deep is one comment, and it is skipped, leaving the address.
    EXPECT_EQ(ParseAddressList(std::string(100000, '(') + std::string(100000, ')') + "a@x")
                  .mailboxes.at(0)
                  .address,
              "a@x");
    EXPECT_EQ(ParseAddressList(std::string(50000, '<')).failure, "no closing angle bracket");
}

// What the writers produce reads back as the name they were given.
struct NameCase {
    const char* name;
    std::string displayName;
    std::string written;  // expected header form; empty: only the round trip is checked
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

class DisplayNameTest : public ::testing::TestWithParam<NameCase> {};

// Removes only the CR LF of each fold and keeps the blank after it, which is how the parser must
// see a folded header: "a\r\n b" becomes "a b".
std::string Unfolded(std::string text) {
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 2);
    return text;
}

TEST_P(DisplayNameTest, WrittenFormReadsBackAsTheName) {
    const NameCase& c = GetParam();
    // The 6 is the length of "From: ", which the line check below puts before the first line.
    std::string written = DisplayNameForHeader(c.displayName, 6);
    if (!c.written.empty()) {
        EXPECT_EQ(written, c.written);
    }
    // Every line within 76 octets, counting "From: " on the first.
    std::string full = "From: " + written + " <a@x>";
    size_t start = 0;
    // Each segment up to a CR LF is measured without that pair and must stay within 76 octets.
    for (size_t end; (end = full.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 76u) << full;
    // The written form must be plain ASCII, so eight-bit names have to come out as encoded words.
    for (unsigned char ch : written) EXPECT_LT(ch, 0x80) << written;
    // The round trip runs through the same reader as the parse cases, with a dummy address to
    // complete the mailbox.
    AddressList back = ParseSingleMailbox(Unfolded(written) + " <a@x>");
    ASSERT_TRUE(back.Readable()) << written << ": " << back.failure;
    EXPECT_EQ(back.mailboxes[0].displayName, c.displayName) << written;
}

// Commas, dots and quotes force a quoted string, and eight-bit text forces an encoded word. Cases
// with no expected form check only line lengths, ASCII and the round trip, so LooksEncoded must
// come back as its literal text rather than decoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayNameTest,
    ::testing::Values(
        NameCase{"PlainAtoms", "John Doe", "John Doe"},
        NameCase{"Comma", "Doe, John", "\"Doe, John\""},
        NameCase{"QuotesAndBackslash", "A \"B\" \\C", R"("A \"B\" \\C")"},
        NameCase{"Dot", "J. Doe", "\"J. Doe\""}, NameCase{"LooksEncoded", "=?UTF-8?Q?x?=", ""},
        NameCase{"Umlaut", "J\xC3\xBCrgen M\xC3\xBCller", "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?="},
        NameCase{"Cyrillic", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "=?UTF-8?B?0JjQstCw0L0=?="},
        NameCase{"LongMixed", std::string(40, 'a') + " \xC3\xA9t\xC3\xA9 " + std::string(60, 'b'),
                 ""},
        NameCase{"LongNonLatin",
                 [] {
                     // Sixty three-octet sequences make 180 octets, more than one 76-octet line
                     // holds even before encoding, so the writer has to fold.
                     std::string s;
                     for (int i = 0; i < 60; ++i) s += "\xE6\x97\xA5";  // three octets each
                     return s;
                 }(),
                 ""},
        NameCase{"FourOctetCharacters",
                 std::string(30, 'x') +
                     [] {
                         // Together with the 30 ASCII octets, 25 four-octet sequences make 130
                         // octets.
                         std::string s;
                         for (int i = 0; i < 25; ++i) s += "\xF0\x9F\x98\x80";
                         return s;
                     }(),
                 ""}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(EncodedWords, EightBitTextThatIsNotUtf8IsTakenAsWindows1252) {
    // Bytes that do not form valid UTF-8 are converted as windows-1252, while valid UTF-8 passes
    // unchanged.
    EXPECT_EQ(AsUtf8("J\xFCrgen \x80"), "J\xC3\xBCrgen \xE2\x82\xAC");
    EXPECT_EQ(AsUtf8("J\xC3\xBCrgen"), "J\xC3\xBCrgen");
    // Called without the prefix length, DisplayNameForHeader converts the same way, so the name
    // reads back in its UTF-8 form.
    AddressList back = ParseSingleMailbox(DisplayNameForHeader("J\xFCrgen") + " <j@x>");
    EXPECT_EQ(back.mailboxes.at(0).displayName, "J\xC3\xBCrgen");
}

TEST(EncodedWords, AsciiSubjectsStayByteForByte) {
    // All-ASCII subjects are returned unchanged, even with "=?", quotes or parentheses, and so is
    // the empty subject.
    for (std::string subject : {"Your command results", "Re: [ab] =?what?= \"x\" (y)", ""})
        EXPECT_EQ(SubjectForHeader(subject), subject);
}

TEST(EncodedWords, OtherSubjectsAreEncodedWholeCharactersPerWord) {
    // 40 repetitions of 8 octets make 320 octets, far too long for one line.
    std::string subject;
    for (int i = 0; i < 40; ++i)
        subject +=
            "Gr\xC3\xBC\xC3\x9F"
            "e ";
    std::string written = SubjectForHeader(subject);
    std::string full = "Subject: " + written;
    size_t start = 0;
    std::string decoded;
    // Splits "Subject: " plus the written form at each CR LF. The last line has no CR LF after it
    // and ends the loop through the break.
    for (size_t end = 0; start <= full.size(); start = end + 2) {
        end = full.find("\r\n", start);
        if (end == std::string::npos) end = full.size();
        std::string line = full.substr(start, end - start);
        EXPECT_LE(line.size(), 76u);
        size_t word = line.find("=?");
        ASSERT_NE(word, std::string::npos) << line;
        // Everything from the line's first "=?" goes to the decoder, so each line must end with a
        // single word. Since the fold blanks are not added to decoded, the blanks between the
        // subject's words must travel inside the encoded words.
        std::optional<std::string> text = DecodeEncodedWord(line.substr(word));
        ASSERT_TRUE(text.has_value()) << line;  // each word decodes alone: whole characters
        decoded += *text;
        if (end == full.size()) break;
    }
    EXPECT_EQ(decoded, subject);
}

TEST(EncodedWords, MalformedWordsAreNotDecoded) {
    // These are refused in turn: a bad hex escape, an unknown encoding letter, a character outside
    // base64, an empty charset, a missing end and an extra question mark.
    for (const char* word : {"=?UTF-8?Q?a=4?=", "=?UTF-8?X?a?=", "=?UTF-8?B?a*b?=", "=??Q?a?=",
                             "=?UTF-8?Q?a", "=?UTF-8?Q?a?b?="})
        EXPECT_FALSE(DecodeEncodedWord(word).has_value()) << word;
    // An invalid byte inside a UTF-8 word still decodes, to the fixed three-octet sequence shown.
    // The part of the charset after '*' is ignored.
    EXPECT_EQ(DecodeEncodedWord("=?UTF-8?Q?\xFF?=").value(), "\xEF\xBF\xBD");
    EXPECT_EQ(DecodeEncodedWord("=?utf-8*en?q?hi?=").value(), "hi");
}

}  // namespace
}  // namespace vorna
