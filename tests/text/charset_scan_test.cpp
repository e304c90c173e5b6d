// The charset told from the bytes: ASCII, valid UTF-8 (and the forms that are not), the
// charset the text declares in its Content-Type lines, and the fallback; fed whole and a
// byte at a time.
#include "text/charset_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna {
namespace {

// charset holds the expected answer. "fallback" means Charset returned the argument it was given,
// because every call in the test passes that same word.
struct ScanCase {
    const char* name;
    std::string text;
    std::string charset;
};

// Prints only the row's name. Otherwise GoogleTest would print the struct as a byte dump.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class CharsetScanTable : public ::testing::TestWithParam<ScanCase> {};

// The same text is fed to two scanners, whole and one byte at a time, and both must give the same
// answer. CharsetScan must therefore carry an unfinished UTF-8 sequence or an unfinished
// Content-Type line across Add calls.
TEST_P(CharsetScanTable, TellsTheCharsetWhetherFedWholeOrByteByByte) {
    const ScanCase& c = GetParam();
    CharsetScan whole;
    whole.Add(c.text);
    EXPECT_EQ(whole.Charset("fallback"), c.charset);
    CharsetScan bytes;
    // Each byte is passed as a one-byte view of the loop variable, which lasts only for that call.
    // The scanner has to copy whatever it keeps between calls.
    for (char ch : c.text) bytes.Add(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.Charset("fallback"), c.charset);
    // Checked only on the whole feed. It must be true exactly when the answer is us-ascii, so a
    // declared charset never stops pure ASCII text from being called ASCII.
    EXPECT_EQ(whole.IsAscii(), c.charset == "us-ascii");
}

// A valid multi-byte text gives utf-8. Overlong forms, surrogates, code points past the last one
// and a sequence cut off at the end all fall back. Declarations count only at the start of a line,
// and case and quotes do not matter. Several declarations must agree, though a us-ascii one is not
// counted against another. A text declared utf-8 that is not valid UTF-8 falls back as well.
INSTANTIATE_TEST_SUITE_P(
    Texts, CharsetScanTable,
    ::testing::Values(
        ScanCase{"Empty", "", "us-ascii"},
        ScanCase{"Ascii", "plain text\r\nwith lines\r\n", "us-ascii"},
        ScanCase{"AsciiDeclaringAnotherCharset",
                 "Content-Type: text/plain; charset=koi8-r\r\nplain\r\n", "us-ascii"},
        ScanCase{"Utf8TwoThreeFourBytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "utf-8"},
        ScanCase{"Latin1", "caf\xe9", "fallback"},
        ScanCase{"OverlongSlash", "\xc0\xaf", "fallback"},
        ScanCase{"OverlongThreeBytes", "\xe0\x80\xaf", "fallback"},
        ScanCase{"Surrogate", "\xed\xa0\x80", "fallback"},
        ScanCase{"PastTheLastCodePoint", "\xf4\x90\x80\x80", "fallback"},
        ScanCase{"CutAtTheEnd", "ok \xe2\x82", "fallback"},
        ScanCase{"DeclaredAndAgreeing",
                 "Content-Type: text/plain; charset=\"KOI8-R\"\r\n\xf0\r\n"
                 "content-type: text/plain;\tcharset=koi8-r; format=flowed\r\n\xe4\r\n",
                 "koi8-r"},
        ScanCase{"DeclaredUsAsciiDoesNotDisagree",
                 "Content-Type: text/plain; charset=us-ascii\r\n"
                 "Content-Type: text/plain; charset=iso-8859-2\r\n\xb1\r\n",
                 "iso-8859-2"},
        ScanCase{"DeclaredAndDisagreeing",
                 "Content-Type: text/plain; charset=koi8-r\r\n"
                 "Content-Type: text/plain; charset=iso-8859-5\r\n\xbf\r\n",
                 "fallback"},
        ScanCase{"DeclaredUtf8ThatIsNot", "Content-Type: text/plain; charset=utf-8\r\n\xe9\r\n",
                 "fallback"},
        ScanCase{"DeclarationInsideALineIsNone", "see Content-Type: x; charset=koi8-r\r\n\xe9",
                 "fallback"}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// Only us-ascii, in either case, gives 7bit. Every other name tried, utf-8 included, gives 8bit.
TEST(TransferEncodingFor, SevenBitOnlyForAscii) {
    EXPECT_EQ(TransferEncodingFor("us-ascii"), "7bit");
    EXPECT_EQ(TransferEncodingFor("US-ASCII"), "7bit");
    EXPECT_EQ(TransferEncodingFor("utf-8"), "8bit");
    EXPECT_EQ(TransferEncodingFor("iso-8859-1"), "8bit");
}

}  // namespace
}  // namespace vorna
