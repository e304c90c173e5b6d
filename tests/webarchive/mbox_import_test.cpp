// Importing an mbox: the messages split at From_ lines and unquoted, each kept byte for
// byte under the month of its date and indexed; a second run skips them all; a read error
// is an error, not the end of the mbox.
#include "webarchive/mbox_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <sstream>

#include "platform/files.h"
#include "support/test_support.h"
#include "webarchive/mbox_reader.h"
#include "webarchive/web_archive.h"
#include "webarchive/web_fixtures.h"

namespace vorna {
namespace {

using test::WebFixturePath;

// One split case: the raw mbox and the messages and From_ lines the reader must give back, in
// order.
struct MboxCase {
    std::string label;
    std::string mbox;
    std::vector<std::string> messages;
    std::vector<std::string> fromLines;
};

void PrintTo(const MboxCase& c, std::ostream* out) {
    *out << c.label;
}

class MboxSplit : public ::testing::TestWithParam<MboxCase> {};

TEST_P(MboxSplit, GivesEachMessageUnquoted) {
    test::TempDir dir;
    test::WriteFile(dir / "in.mbox", GetParam().mbox);
    FileHandle file = FileOpenExisting(dir / "in.mbox", false);
    ASSERT_TRUE(file);
    MboxReader reader(file);
    std::vector<std::string> messages;
    std::vector<std::string> fromLines;
    std::string message;
    std::string fromLine;
    bool tooLarge = false;
    // Read fills message, fromLine and tooLarge and returns kMessage for each message until the
    // mbox ends.
    while (reader.Read(message, fromLine, tooLarge) == MboxReader::Next::kMessage) {
        messages.push_back(message);
        fromLines.push_back(fromLine);
        EXPECT_FALSE(tooLarge);
    }
    EXPECT_EQ(messages, GetParam().messages);
    EXPECT_EQ(fromLines, GetParam().fromLines);
}

// In "lf" one ">" is taken off ">From" lines and the blank line before the next From_ line is
// dropped; "crlf" keeps CRLF in bodies and a last message without a line end; leading blank lines
// give one message with an empty From_ line; empty or blank-only input gives none.
INSTANTIATE_TEST_SUITE_P(
    Table, MboxSplit,
    ::testing::Values(
        MboxCase{"lf",
                 "From a Mon Nov  2 09:15:00 2026\nSubject: one\n\nbody\n>From here\n>>From "
                 "there\n\nFrom b Mon Nov  2 09:16:00 2026\nSubject: two\n\nx\n",
                 {"Subject: one\n\nbody\nFrom here\n>From there\n", "Subject: two\n\nx\n"},
                 {"From a Mon Nov  2 09:15:00 2026", "From b Mon Nov  2 09:16:00 2026"}},
        MboxCase{"crlf",
                 "From a Mon Nov  2 09:15:00 2026\r\nSubject: one\r\n\r\n>From me\r\n\r\nFrom b "
                 "x\r\nSubject: two\r\n\r\ny",
                 {"Subject: one\r\n\r\nFrom me\r\n", "Subject: two\r\n\r\ny"},
                 {"From a Mon Nov  2 09:15:00 2026", "From b x"}},
        // "From" in a line that is not the start of one, or without its blank, is text.
        MboxCase{"not separators",
                 "From a\nSubject: s\n\nsaid: From there\nFrom:x\n>From\n",
                 {"Subject: s\n\nsaid: From there\nFrom:x\n>From\n"},
                 {"From a"}},
        MboxCase{"no From_ line first", "\n\nSubject: bare\n\nx\n", {"Subject: bare\n\nx\n"}, {""}},
        MboxCase{"empty", "", {}, {}}, MboxCase{"blank only", "\n\r\n", {}, {}}));

TEST(MboxReader, ReadsLinesLongerThanAPieceWhole) {
    test::TempDir dir;
    // A 3 MiB line must come back whole inside the first message.
    std::string longLine(3u << 20, 'x');
    test::WriteFile(dir / "in.mbox", "From a\nSubject: long\n\n" + longLine + "\nFrom b\n\ny\n");
    FileHandle file = FileOpenExisting(dir / "in.mbox", false);
    MboxReader reader(file);
    std::string message, fromLine;
    bool tooLarge = false;
    ASSERT_EQ(reader.Read(message, fromLine, tooLarge), MboxReader::Next::kMessage);
    EXPECT_EQ(message, "Subject: long\n\n" + longLine + "\n");
    ASSERT_EQ(reader.Read(message, fromLine, tooLarge), MboxReader::Next::kMessage);
    // The second message has no header fields, so what remains of it is its blank line and body.
    EXPECT_EQ(message, "\ny\n");
    EXPECT_EQ(reader.Read(message, fromLine, tooLarge), MboxReader::Next::kEnd);
}

TEST(MboxReader, DatesFromLines) {
    // Both From_ line layouts, with and without an offset before the year, are read as UTC;
    // 921672000 is 10667 days (1999-03-17) plus 12 hours.
    EXPECT_EQ(FromLineDate("From old@example.org Wed Mar 17 12:00:00 1999"), 921672000);
    EXPECT_EQ(FromLineDate("From x Sat Jan  3 01:05:34 +0000 1996"), 820631134);
    EXPECT_EQ(FromLineDate("From x"), std::nullopt);
    // An impossible weekday, day and time give no date rather than a normalised one.
    EXPECT_EQ(FromLineDate("From x Foo Feb 31 99:99:99 2020"), std::nullopt);
}

class MboxImport : public ::testing::Test {
  protected:
    // Imports into dir_/archives as list "tech" and keeps what was written to the error stream for
    // the failure messages.
    int Import(const std::string& mbox, MboxImportReport& report) {
        std::ostringstream err;
        int code = ImportMbox(dir_ / "archives", "tech", mbox, report, err);
        errors_ = err.str();
        return code;
    }
    test::TempDir dir_;
    std::string errors_;
};

TEST_F(MboxImport, KeepsEachMessageByItsMonthAndSkipsThemTheSecondTime) {
    MboxImportReport report;
    ASSERT_EQ(Import(WebFixturePath("sample.mbox"), report), 0) << errors_;
    // Thirteen messages: twelve land in 2026-11 and one in 1999-03.
    EXPECT_EQ(report.imported, 13u);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_EQ(report.refused, 0u);
    std::string web = dir_ / "archives/tech/web";
    // Byte for byte as the message files, the quoted From line unquoted again.
    std::string third = test::ReadFile(web + "/2026-11/000009.eml");
    EXPECT_EQ(third, test::ReadFile(WebFixturePath("thread-3.eml")));
    // The body line that was quoted as ">From" in the mbox is plain "From the archive:" again
    // after its CRLF.
    EXPECT_NE(third.find("\r\nFrom the archive:"), std::string::npos);
    EXPECT_EQ(test::ReadFile(web + "/2026-11/000001.eml"),
              test::ReadFile(WebFixturePath("qp-utf8.eml")));
    // No Date field: the From_ line's date.
    ASSERT_TRUE(test::Exists(web + "/1999-03/000001.eml"));

    std::string problem;
    std::unique_ptr<WebArchive> archive = WebArchive::Open(dir_ / "archives", "tech", problem);
    ASSERT_TRUE(archive) << problem;
    EXPECT_EQ(archive->MonthByDate("2026-11").size(), 12u);
    EXPECT_EQ(archive->Search("zanzibarite", 0, 10).total, 1u);
    // In thread order the eighth entry of the month is a reply one level deep.
    EXPECT_EQ(archive->MonthByThread("2026-11")[7].depth, 1u);

    report = {};
    ASSERT_EQ(Import(WebFixturePath("sample.mbox"), report), 0) << errors_;
    EXPECT_EQ(report.imported, 0u);
    // A second run finds every message already kept and skips it, so the month still holds twelve
    // files.
    EXPECT_EQ(report.skipped, 13u);
    EXPECT_EQ(test::FilesUnder(web + "/2026-11").size(), 12u);
    // Refreshing the already open archive still shows the same twelve.
    ASSERT_TRUE(archive->Refresh(problem));
    EXPECT_EQ(archive->MonthByDate("2026-11").size(), 12u);
}

TEST_F(MboxImport, IndexesOriginalsLeftUnindexedBeforeImporting) {
    // As a crash between keeping a batch and committing its index would leave them.
    std::string web = dir_ / "archives/tech/web/2026-11";
    std::filesystem::create_directories(web);
    // A kept file with no index entry: the importer indexes it first and then skips the matching
    // mbox message, giving 12 imported and 1 skipped.
    test::WriteFile(web + "/000001.eml", test::ReadFile(WebFixturePath("qp-utf8.eml")));
    MboxImportReport report;
    ASSERT_EQ(Import(WebFixturePath("sample.mbox"), report), 0) << errors_;
    EXPECT_EQ(report.imported, 12u);
    EXPECT_EQ(report.skipped, 1u);
}

TEST_F(MboxImport, ARefusedMessageIsNamedAndTheRestImported) {
    // A 70 MiB body makes the first message too large: it is refused and named by the mbox line of
    // its From_ line, while the second is imported and the exit code stays 0.
    std::string huge(70u << 20, 'x');
    test::WriteFile(dir_ / "in.mbox",
                    "From a\nSubject: big\nMessage-ID: <big@x>\n\n" + huge +
                        "\n\nFrom b\nSubject: small\nMessage-ID: <small@x>\n\nok\n");
    MboxImportReport report;
    EXPECT_EQ(Import(dir_ / "in.mbox", report), 0) << errors_;
    EXPECT_EQ(report.imported, 1u);
    EXPECT_EQ(report.refused, 1u);
    EXPECT_NE(errors_.find("line 1 is not imported"), std::string::npos) << errors_;
}

TEST_F(MboxImport, AReadErrorFailsTheImport) {
    // This process's memory opens, and its first page cannot be read: not an empty mbox.
    MboxImportReport report;
    // The file opens but reading fails, so the import exits with 1 instead of treating it as an
    // empty mbox.
    EXPECT_EQ(Import("/proc/self/mem", report), 1);
    EXPECT_NE(errors_.find("could not be read"), std::string::npos) << errors_;
    // A missing file fails earlier, at opening, with its own message.
    EXPECT_EQ(Import(dir_ / "missing", report), 1);
    EXPECT_NE(errors_.find("cannot be opened"), std::string::npos) << errors_;
}

TEST_F(MboxImport, RefusesAListNameThatIsAPath) {
    MboxImportReport report;
    std::ostringstream err;
    // A list name holding "../" is refused with 1, and nothing is created outside the archive
    // directory.
    EXPECT_EQ(ImportMbox(dir_ / "archives", "../tech", WebFixturePath("sample.mbox"), report, err),
              1);
    EXPECT_FALSE(test::Exists(dir_ / "tech"));
}

}  // namespace
}  // namespace vorna
