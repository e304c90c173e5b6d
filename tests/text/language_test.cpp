// Language files: the file format, the two expansions, opening with the fall-back to
// the default language, shared handles, and codes that must not reach a file name.
#include "text/language.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/test_support.h"

namespace vorna {
namespace {

struct FormatCase {
    const char* name;
    std::string content;
    std::string key;
    std::optional<std::string> text;  // nothing: the key is not defined
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

class LanguageFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LanguageFormatTest, DefinesTheExpectedText) {
    const FormatCase& c = GetParam();
    // ParseLanguage returns a null handle when nothing is defined, so the "anchor" key keeps the
    // handle non-null in every case and lets a missing key be told apart from an empty file.
    LanguageHandle language = ParseLanguage("t", "anchor 1\n" + c.content);
    ASSERT_TRUE(language);
    std::optional<std::string_view> text = FindText(language, c.key);
    if (!c.text) {
        EXPECT_FALSE(text) << *text;
    } else {
        ASSERT_TRUE(text);
        EXPECT_EQ(std::string(*text), *c.text);
    }
}

// With "k " in front, the line is 1102 characters; the case below expects 1022 w's, so the first
// 1024 characters of the line count, key and space included.
const std::string kLong(1100, 'w');

// Unquoted values lose leading spaces but keep trailing ones, and only a space separates key from
// value. CR is dropped anywhere. A quoted value runs until a line ending in its own opening quote,
// and its lines are joined with CR LF. End of file leaves a trailing CR LF. A Ctrl-Z line ends
// only the value when inside one, but ends the whole file otherwise. A repeated key appends its
// text. A node without text reads as "".
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageFormatTest,
    ::testing::Values(
        FormatCase{"Plain", "k value\n", "k", "value"},
        FormatCase{"TrailingSpacesKept", "k value  \n", "k", "value  "},
        FormatCase{"LeadingSpacesOfLineAndValueGo", "   k    value\n", "k", "value"},
        FormatCase{"TabDoesNotSeparate", "k\tvalue\n", "k", std::nullopt},
        FormatCase{"TabKeyIsWholeLine", "k\tvalue\n", "k\tvalue", ""},
        FormatCase{"KeyAlone", "lonely\n", "lonely", ""},
        FormatCase{"CrDropped", "k va\rlue\r\n", "k", "value"},
        FormatCase{"QuotedOneLine", "k \"  spaced  \"\n", "k", "  spaced  "},
        FormatCase{"ApostropheKeepsDoubleQuotes", "k 'say \"hi\"'\n", "k", "say \"hi\""},
        FormatCase{"EmptyQuoted", "k \"\"\n", "k", ""},
        FormatCase{"TwoLines", "k \"first\nsecond\"\n", "k", "first\r\nsecond"},
        FormatCase{"QuoteAloneOpensEmptyFirstLine", "k \"\nline\"\n", "k", "\r\nline"},
        FormatCase{"SpaceAfterClosingQuoteContinues", "k \"one\" \nmore\"\n", "k",
                   "one\" \r\nmore"},
        FormatCase{"QuoteInsideLineContinues", "k \"a\"b\nc\"d\ne\"\n", "k", "a\"b\r\nc\"d\r\ne"},
        FormatCase{"ContinuationKeepsEverything", "k \"x\n  indented\n\n# not a comment\nend\"\n",
                   "k", "x\r\n  indented\r\n\r\n# not a comment\r\nend"},
        FormatCase{"OtherQuoteDoesNotEnd", "k 'x\ny\"\nz'\n", "k", "x\r\ny\"\r\nz"},
        FormatCase{"EndOfFileEndsValue", "k \"x\ny", "k", "x\r\ny\r\n"},
        FormatCase{"CtrlZEndsValueOnly", "k \"x\n\x1Atail\nb 2\n", "k", "x\r\n"},
        FormatCase{"ReadingGoesOnAfterCtrlZInValue", "k \"x\n\x1A\nb 2\n", "b", "2"},
        FormatCase{"CtrlZLineEndsFile", "a 1\n  \x1A\nb 2\n", "b", std::nullopt},
        FormatCase{"RepeatedKeyJoins", "k one\nother x\nk two\n", "k", "onetwo"},
        FormatCase{"CommentSkipped", "# k comment\n  # also\nk real\n", "k", "real"},
        FormatCase{"KeysAreCaseSensitive", "Key x\n", "key", std::nullopt},
        FormatCase{"NodeWithTextAndChildren", "A.b child\nA parent\n", "A", "parent"},
        FormatCase{"ChildOfNodeWithText", "A.b child\nA parent\n", "A.b", "child"},
        FormatCase{"InnerNodeWithoutTextIsEmpty", "A.b.c deep\n", "A.b", ""},
        FormatCase{"ComponentCutAt63", "x." + std::string(70, 'c') + " long\n",
                   "x." + std::string(63, 'c'), "long"},
        FormatCase{"LineCutAt1024", "k " + kLong + "\n", "k", std::string(1022, 'w')},
        FormatCase{"NulEndsLine", std::string("k ab\0cd\n", 8), "k", "ab"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// A null handle comes from empty input, from comments and blank lines only, and from keys placed
// after a Ctrl-Z line. One key without a newline is enough to give a handle.
TEST(LanguageFormat, NothingDefinedGivesNullHandle) {
    EXPECT_FALSE(ParseLanguage("t", ""));
    EXPECT_FALSE(ParseLanguage("t", "# only a comment\n\n   \n"));
    EXPECT_FALSE(ParseLanguage("t", "\x1A\nk after the end\n"));
    EXPECT_TRUE(ParseLanguage("t", "k"));
}

// n selects the form under test: 0 calls the a/b expansion, any other value calls the a/number
// one, so the number form is never run with 0 here. limit caps the length of the result.
struct BufferCase {
    const char* name;
    std::string text;
    std::string a, b;
    uint32_t n;
    size_t limit;
    std::string expected;
};

void PrintTo(const BufferCase& c, std::ostream* out) {
    *out << c.name;
}

class BufferExpansionTest : public ::testing::TestWithParam<BufferCase> {};

TEST_P(BufferExpansionTest, ReplacesFirstOccurrences) {
    const BufferCase& c = GetParam();
    // The text is wrapped in apostrophes so its spaces and double quotes reach the value
    // unchanged.
    LanguageHandle language = ParseLanguage("t", "k '" + c.text + "'\n");
    ASSERT_TRUE(language);
    std::string got = c.n == 0 ? TextToBufferAB(language, "k", c.a, c.b, c.limit)
                               : TextToBufferAN(language, "k", c.a, c.n, c.limit);
    EXPECT_EQ(got, c.expected);
}

// The buffer form replaces only the first %a, %b and %1 and scans the text once. In "%b|%a|%1"
// with a = "A%1", b = "B%a" and n = 0, the output is "B%a|A%1|0": the inserted values are not
// rescanned, and %1 with no number gives "0". The limit counts output characters: "x%ay" with
// limit 5 gives "x" + "1234".
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferExpansionTest,
    ::testing::Values(
        BufferCase{"SecondOccurrenceStays", "%a and %a", "X", "", 0, 100, "X and %a"},
        // One pass: a value is never expanded again (a sender "%1@evil.test" stays as it is).
        BufferCase{"ValuesAreNotExpandedAgain", "%b|%a|%1", "A%1", "B%a", 0, 100, "B%a|A%1|0"},
        BufferCase{"LogForgery", "Mail from %a passed on to %1 recipient(s)", "%1@evil.test", "", 7,
                   100, "Mail from %1@evil.test passed on to 7 recipient(s)"},
        BufferCase{"NumberInDecimal", "n=%1 %1", "", "", 4294967295u, 100, "n=4294967295 %1"},
        BufferCase{"TextCut", "abcdef", "", "", 0, 3, "abc"},
        BufferCase{"ReplacementCut", "x%ay", "123456", "", 0, 5, "x1234"},
        BufferCase{"LonePercentStays", "100% sure %", "", "", 0, 100, "100% sure %"},
        BufferCase{"EmptyText", "", "a", "b", 0, 100, ""}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

// For a missing key or a null handle the buffer is a followed by b, still held to the limit
// ("onetwo" cut to "onet"); the number-only form gives "".
TEST(BufferExpansion, MissingKeyOrNullHandleGivesTheStrings) {
    LanguageHandle language = ParseLanguage("t", "k text\n");
    EXPECT_EQ(TextToBufferAB(language, "missing", "one", "two"), "onetwo");
    EXPECT_EQ(TextToBufferAB(nullptr, "k", "one", "two"), "onetwo");
    EXPECT_EQ(TextToBufferAB(nullptr, "k", "one", "two", 4), "onet");
    EXPECT_EQ(TextToBufferN(nullptr, "k", 7), "");
    EXPECT_EQ(TextToBuffer(language, "k"), "text");
}

// Each expansion goes to a new file in the temporary directory and is read back; the file form is
// then compared with TextToString on the same arguments.
class FileExpansionTest : public ::testing::Test {
  protected:
    std::string Expand(const std::string& text, std::string_view a, std::string_view b,
                       uint32_t n) {
        LanguageHandle language = ParseLanguage("t", "k '" + text + "'\n");
        return ExpandInto(language, "k", a, b, n);
    }
    std::string ExpandInto(const LanguageHandle& language, std::string_view key, std::string_view a,
                           std::string_view b, uint32_t n) {
        // The counter gives every call a fresh name, so FileCreateNew never meets a file that
        // already exists.
        std::string name = dir / ("out" + std::to_string(++files));
        FileHandle file = FileCreateNew(name);
        bool ok = n == 0 ? TextToFileAB(language, file, key, a, b)
                         : TextToFileAN(language, file, key, a, n);
        EXPECT_TRUE(ok);
        file.Close();
        std::string written = test::ReadFile(name);
        // The string form is the same expansion.
        EXPECT_EQ(TextToString(language, key, a, n == 0 ? b : std::string_view(), n), written);
        return written;
    }

    test::TempDir dir;
    int files = 0;
};

// The file form replaces every occurrence. A '%' that starts no known escape is written as it is,
// so "%%1" gives "%" and then the 5 of %1. The escapes are lower-case: "%A" stays.
TEST_F(FileExpansionTest, ReplacesEveryOccurrenceInOnePass) {
    EXPECT_EQ(Expand("%a and %a", "X", "", 0), "X and X");
    EXPECT_EQ(Expand("%b%a%b", "A", "B", 0), "BAB");
    EXPECT_EQ(Expand("%1 of %1", "", "", 5), "5 of 5");
    EXPECT_EQ(Expand("ends with %", "", "", 0), "ends with %");
    EXPECT_EQ(Expand("%%1", "", "", 5), "%5");
    EXPECT_EQ(Expand("%%a", "A", "", 0), "%A");
    EXPECT_EQ(Expand("%x %A %", "", "", 0), "%x %A %");
    // Argument values are written as they are, never scanned for escapes.
    EXPECT_EQ(Expand("[%a][%b]", "%b", "%a", 0), "[%b][%a]");
    EXPECT_EQ(Expand("line one\r\nline two %a", "end", "", 0), "line one\r\nline two end");
}

// Unlike the buffer form, a missing key or a null handle writes nothing at all, and a FileHandle
// that was never opened makes the call return false.
TEST_F(FileExpansionTest, MissingKeyOrNullHandleWritesNothing) {
    LanguageHandle language = ParseLanguage("t", "k text\n");
    EXPECT_EQ(ExpandInto(language, "missing", "a", "b", 0), "");
    EXPECT_EQ(ExpandInto(nullptr, "k", "a", "b", 0), "");
    FileHandle closed;
    EXPECT_FALSE(TextToFile(language, closed, "k"));
}

class OpenLanguageTest : public ::testing::Test {
  protected:
    // The fixture holds an EN file, a German file whose name is spelt in lower case, and an FR
    // file that defines nothing. TearDown puts back the empty directory and the EN default so that
    // later tests start from the same settings.
    void SetUp() override {
        ASSERT_TRUE(MakeDirectory(dir / "lang"));
        SetLanguageDirectory(dir / "lang");
        ASSERT_TRUE(SetDefaultLanguage("EN"));
        test::WriteFile(dir / "lang/VV.EN.lng", "Vorna.started English\nOnly.english yes\n");
        test::WriteFile(dir / "lang/VV.de.lng", "Vorna.started Deutsch\n");
        test::WriteFile(dir / "lang/VV.FR.lng", "# nothing but a comment\n");
    }
    void TearDown() override {
        SetLanguageDirectory("");
        ASSERT_TRUE(SetDefaultLanguage("EN"));
    }

    test::TempDir dir;
};

TEST_F(OpenLanguageTest, CodeInAnyCaseFindsItsFileAndIsShared) {
    LanguageHandle lower = OpenLanguage(kLanguageStem, "en");
    LanguageHandle upper = OpenLanguage(kLanguageStem, "EN");
    ASSERT_TRUE(lower);
    // Handles opened with either case compare equal, and the code is reported in upper case.
    EXPECT_EQ(lower, upper) << "one load, one tree";
    EXPECT_EQ(LanguageCodeOf(lower), "EN");
    EXPECT_EQ(TextToBuffer(lower, "Vorna.started"), "English");

    // The file on disk is spelt "VV.de.lng"; the lookup ignores case.
    LanguageHandle german = OpenLanguage(kLanguageStem, "De");
    EXPECT_EQ(TextToBuffer(german, "Vorna.started"), "Deutsch");
    EXPECT_EQ(LanguageCodeOf(german), "DE");
    // No per-key fall-back: a key only the default file has stays missing.
    EXPECT_FALSE(FindText(german, "Only.english"));
}

// While any handle is open, a new open reuses the loaded tree even after the file has changed.
// Closing sets the handle to null, and only after the last close is the file read again.
TEST_F(OpenLanguageTest, FileIsReadOnceWhileOpenAndAgainAfterLastClose) {
    LanguageHandle first = OpenLanguage(kLanguageStem, "en");
    LanguageHandle second = OpenLanguage(kLanguageStem, "en");
    test::WriteFile(dir / "lang/VV.EN.lng", "Vorna.started Changed\n");
    LanguageHandle third = OpenLanguage(kLanguageStem, "en");
    EXPECT_EQ(TextToBuffer(third, "Vorna.started"), "English");
    CloseLanguage(first);
    CloseLanguage(second);
    EXPECT_FALSE(first);
    EXPECT_EQ(TextToBuffer(third, "Vorna.started"), "English") << "still held by one user";
    CloseLanguage(third);
    CloseLanguage(third);  // a null handle is ignored
    LanguageHandle fresh = OpenLanguage(kLanguageStem, "en");
    EXPECT_EQ(TextToBuffer(fresh, "Vorna.started"), "Changed");
}

// A code with no file of its own gets a separate entry that holds the default file's text under
// its own upper-case code. Changing the default affects codes opened afterwards, and
// LanguageCodeOf(nullptr) returns the default code as it was set, here "de".
TEST_F(OpenLanguageTest, CodeWithoutFileGetsTheDefaultFileUnderItsOwnCode) {
    LanguageHandle english = OpenLanguage(kLanguageStem, "en");
    LanguageHandle swedish = OpenLanguage(kLanguageStem, "sv");
    ASSERT_TRUE(swedish);
    EXPECT_NE(swedish, english) << "an entry of its own";
    EXPECT_EQ(LanguageCodeOf(swedish), "SV");
    EXPECT_EQ(TextToBuffer(swedish, "Vorna.started"), "English");

    ASSERT_TRUE(SetDefaultLanguage("de"));
    LanguageHandle dutch = OpenLanguage(kLanguageStem, "nl");
    EXPECT_EQ(TextToBuffer(dutch, "Vorna.started"), "Deutsch");
    EXPECT_EQ(LanguageCodeOf(nullptr), "de") << "the default code as it was set";
}

// A file that exists but defines nothing gives a null handle, with no fall-back to the default
// file, and the default code is reported for it. Once the default file is gone, an unknown code
// has nothing to load.
TEST_F(OpenLanguageTest, EmptyFileOrNoFileAtAllGivesNullHandle) {
    LanguageHandle french = OpenLanguage(kLanguageStem, "fr");
    EXPECT_FALSE(french) << "its own file exists but defines nothing";
    EXPECT_EQ(TextToBufferAB(french, "Vorna.started", "a", "b"), "ab");
    EXPECT_EQ(LanguageCodeOf(french), "EN");

    FileDelete(dir / "lang/VV.EN.lng");
    EXPECT_FALSE(OpenLanguage(kLanguageStem, "xx"));
}

TEST_F(OpenLanguageTest, UnsafeCodesNeverReachAFileName) {
    // A file that a code with path parts would reach: <dir>/lang/VV./../../SECRET.lng.
    ASSERT_TRUE(MakeDirectory(dir / "lang/VV."));
    test::WriteFile(dir / "SECRET.lng", "Vorna.started HACKED\n");
    test::WriteFile(dir / "lang/VV.ETC.lng", "Vorna.started HACKED\n");
    for (const char* code : {"/../../secret", "../../etc/passwd", "a/b", "a\\b", "..", "x y", "",
                             "en\n", "../ETC", "\\..\\..\\SECRET"}) {
        LanguageHandle language = OpenLanguage(kLanguageStem, code);
        EXPECT_EQ(TextToBuffer(language, "Vorna.started"), "English") << code;
        EXPECT_EQ(LanguageCodeOf(language), "EN") << code;
    }
    // Letters, digits, '-' and '_' pass; more than 32 characters fails. OpenLanguage cuts 40 'q's
    // to 32 and upper-cases them, so the cut code is then accepted.
    EXPECT_TRUE(IsSafeLanguageCode("pt-BR_x9"));
    EXPECT_FALSE(IsSafeLanguageCode(std::string(33, 'a')));
    // A code longer than 32 characters is cut first, as every code is.
    LanguageHandle cut = OpenLanguage(kLanguageStem, std::string(40, 'q'));
    EXPECT_EQ(LanguageCodeOf(cut), std::string(32, 'Q'));

    // A rejected default leaves the previous one, EN, in place.
    EXPECT_FALSE(SetDefaultLanguage("../../etc/passwd"));
    EXPECT_FALSE(SetDefaultLanguage(""));
    EXPECT_EQ(DefaultLanguage(), "EN");
}

// Four threads each open and close 200 times, alternating "en" and "de", so loads and last closes
// of the shared entries interleave; every handle must be non-null and have text.
TEST_F(OpenLanguageTest, ThreadsOpeningAndClosingTogetherShareOneLoad) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                LanguageHandle language = OpenLanguage(kLanguageStem, i % 2 ? "en" : "de");
                EXPECT_TRUE(language);
                EXPECT_FALSE(TextToBuffer(language, "Vorna.started").empty());
                CloseLanguage(language);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace vorna
