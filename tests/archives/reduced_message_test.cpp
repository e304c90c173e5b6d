// The reduced form of an archived message: quoted-printable lines decoded, and the same
// result however the message arrives (one byte at a time, or across the reader's blocks).
#include "archives/reduced_message.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/files.h"
#include "support/test_support.h"

namespace vorna {
namespace {

// One row: a quoted-printable line, its decoded bytes, and whether it ends in a soft break, which
// joins it to the next line.
struct QpCase {
    const char* name;
    const char* line;
    std::string decoded;
    bool softBreak;
};
void PrintTo(const QpCase& c, std::ostream* os) {
    *os << c.name;
}

class QuotedPrintableLine : public ::testing::TestWithParam<QpCase> {};

TEST_P(QuotedPrintableLine, Decodes) {
    const QpCase& c = GetParam();
    // The flag starts as the opposite of the expected value, so the test proves
    // DecodeQuotedPrintableLine writes it both ways instead of leaving it untouched.
    bool softBreak = !c.softBreak;
    EXPECT_EQ(DecodeQuotedPrintableLine(c.line, softBreak), c.decoded);
    EXPECT_EQ(softBreak, c.softBreak);
}

// Trailing blanks are dropped before looking for a final '=', so "x= \t " is a soft break. An
// escape needs two hex digits of either case; otherwise '=' and what follows stay as written. In
// "==41" the first '=' is kept and "=41" gives "A". "=00" puts a NUL inside the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedPrintableLine,
    ::testing::Values(QpCase{"plain", "plain text", "plain text", false},
                      QpCase{"equals sign", "a=3Db", "a=b", false},
                      QpCase{"lower-case hex", "=c3=a9", "\xC3\xA9", false},
                      QpCase{"soft break", "joined=", "joined", true},
                      QpCase{"trailing blanks then soft break", "x= \t ", "x", true},
                      QpCase{"trailing blanks dropped", "x  ", "x", false},
                      QpCase{"bad escape stays", "=zz=4", "=zz=4", false},
                      QpCase{"equals at the end of a code", "==41", "=A", false},
                      QpCase{"lone equals is a soft break", "=", "", true},
                      QpCase{"NUL byte", "a=00b", std::string("a\0b", 3), false}));

// The message is fed in pieces of 1, 7 and 4096 bytes, and every run must give the same output.
TEST(ReducedMessage, TheSameWhateverThePiecesTheMessageArrivesIn) {
    std::string longLine(3000, 'L');
    std::string message =
        "Subject: folded\r\n and continued\r\nX-Other: dropped\r\n\tcontinuation dropped\r\n"
        "content-transfer-encoding: quoted-printable\r\nFROM: a@b\r\n\r\n"
        "soft=\r\nbreak=3D\r\n" +
        longLine + "\r\nlast line without end";
    // The folded Subject keeps its continuation, while X-Other and its tab-continued line go. The
    // lower-case encoding header is dropped yet still turns on decoding, and the capitalised FROM
    // is kept. "soft=" joins "break=3D" into "softbreak=". The 3000-byte line is cut to
    // kArchiveLineLimit, and the unterminated last line gets CR LF.
    const std::string expected =
        "Subject: folded\r\n and continued\r\nFROM: a@b\r\n\r\n"
        "softbreak=\r\n" +
        longLine.substr(0, kArchiveLineLimit) + "\r\nlast line without end\r\n";
    test::TempDir dir;
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
        FileHandle out = FileCreateNew(dir / "out");
        StringSource source(message, chunk);
        std::string problem;
        EXPECT_TRUE(WriteReducedMessage(source, out, problem)) << problem;
        ASSERT_TRUE(out.CloseChecked());
        EXPECT_EQ(test::ReadFile(dir / "out"), expected) << "pieces of " << chunk;
        // Removes the output so the next pass creates its file anew.
        FileDelete(dir / "out");
    }
}

// With no body, the kept Date header is still followed by the empty line, and To is dropped.
TEST(ReducedMessage, AMessageOfHeadersAloneKeepsTheEmptyLine) {
    test::TempDir dir;
    FileHandle out = FileCreateNew(dir / "out");
    StringSource source("Date: today\r\nTo: x\r\n");
    std::string problem;
    EXPECT_TRUE(WriteReducedMessage(source, out, problem));
    ASSERT_TRUE(out.CloseChecked());
    EXPECT_EQ(test::ReadFile(dir / "out"), "Date: today\r\n\r\n");
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// The working copy keeps a post's own line ends; the archive ends every line with CR LF.
TEST(ReducedMessage, LinesEndedByLfOrABareCrAreLinesOfTheArchive) {
    test::TempDir dir;
    FileHandle out = FileCreateNew(dir / "out");
    // A bare CR, an LF and a CR LF each end one line, so the CR CR after Subject gives the empty
    // line before the body.
    StringSource source("From: a@b\rSubject: cr\r\rone\rtwo\nthree\r\n");
    std::string problem;
    EXPECT_TRUE(WriteReducedMessage(source, out, problem)) << problem;
    ASSERT_TRUE(out.CloseChecked());
    EXPECT_EQ(test::ReadFile(dir / "out"),
              "From: a@b\r\nSubject: cr\r\n\r\none\r\ntwo\r\nthree\r\n");
}

}  // namespace
}  // namespace vorna
