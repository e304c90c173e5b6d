// INDEX and GET over a list's archive directory: the listing's layout and count, the copy,
// and the names GET refuses because they would leave the directory.
#include "archives/archive_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <ostream>
#include <string>

#include "platform/files.h"
#include "support/list_fixture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

// Every test starts with folders for tech and other, and other holds a file that the refused names
// would reach.
class ArchiveFiles : public test::ListFixture {
  protected:
    void SetUp() override {
        ListFixture::SetUp();
        ASSERT_TRUE(MakeDirectory(dir_ / "archives"));
        ASSERT_TRUE(MakeDirectory(dir_ / "archives/tech"));
        ASSERT_TRUE(MakeDirectory(dir_ / "archives/other"));
        test::WriteFile(dir_ / "archives/other/x", "secret of another list\r\n");
    }
    // Runs the writer into a reply file and gives the reply's bytes.
    template <typename Write>
    std::string Reply(Write write) {
        // The reply file is read back and deleted each time, so every Reply starts from a new
        // file. EXPECT does not return early, so the delete still runs after a failure.
        FileHandle reply = FileCreateNew(dir_ / "reply.###");
        EXPECT_TRUE(reply);
        write(reply);
        EXPECT_TRUE(reply.CloseChecked());
        std::string text = test::ReadFile(dir_ / "reply.###");
        FileDelete(dir_ / "reply.###");
        return text;
    }
};

TEST_F(ArchiveFiles, IndexListsEachFileInTheDesignedLayoutAndTheCount) {
    std::string file = dir_ / "archives/tech/20261208.arc";
    test::WriteFile(file, std::string(1234, 'x'));
    // tm_year counts from 1900 and tm_mon from 0, so 11 is the twelfth month. tm_isdst = -1 lets
    // mktime decide daylight time, so the listing shows the local time set here.
    tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 8;
    local.tm_hour = 0;
    local.tm_min = 30;
    local.tm_isdst = -1;
    utimbuf times{mktime(&local), mktime(&local)};
    ASSERT_EQ(utime(file.c_str(), &times), 0);
    // Names starting with a dot are not listed, so the count stays 1.
    test::WriteFile(dir_ / "archives/tech/.arc.start", "20261208\r\n");  // hidden: not listed
    std::string reply = Reply([&](FileHandle& out) {
        EXPECT_TRUE(WriteArchiveIndexIn("archives", out, english_, "tech"));
    });
    // Each file gets one line with date, time, right-aligned size and name; every line ends in
    // CRLF.
    EXPECT_EQ(reply,
              "The archive files of tech:\r\n\r\n"
              "  2026-12-08  00:30        1234      20261208.arc\r\n"
              "\r\n1 file(s).\r\n");
}

TEST_F(ArchiveFiles, IndexOfAListWithoutArchiveFilesCountsNone) {
    std::string reply = Reply([&](FileHandle& out) {
        // A list without an archive folder still succeeds, with the header in the language given
        // and a count of 0.
        EXPECT_TRUE(WriteArchiveIndexIn("archives", out, german_, "nolist"));
    });
    EXPECT_EQ(reply, "Die Archivdateien von nolist:\r\n\r\n\r\n0 Datei(en).\r\n");
}

TEST_F(ArchiveFiles, GetCopiesTheFileUnchanged) {
    std::string content;
    // The 5000 bytes cycle through values 0 to 250, so NUL, CR and LF all appear and any change in
    // the copy shows.
    for (int i = 0; i < 5000; ++i) content += static_cast<char>(i % 251);  // several blocks
    test::WriteFile(dir_ / "archives/tech/20261208.arc", content);
    std::string reply = Reply([&](FileHandle& out) {
        EXPECT_EQ(CopyArchiveFileIn("archives", out, "tech", "20261208.arc"), ArchiveCopy::kCopied);
    });
    EXPECT_EQ(reply, content);
    // Names are found without regard to case, as every configured name is.
    reply = Reply([&](FileHandle& out) {
        // The list name and the file name here differ from those on disk only in case.
        EXPECT_EQ(CopyArchiveFileIn("archives", out, "TECH", "20261208.ARC"), ArchiveCopy::kCopied);
    });
    EXPECT_EQ(reply, content);
}

// A file goes into a reply only whole: one larger than the room left writes nothing.
TEST_F(ArchiveFiles, GetOfAFileLargerThanTheLimitWritesNothing) {
    std::string content(5000, 'x');
    test::WriteFile(dir_ / "archives/tech/20261208.arc", content);
    std::string reply = Reply([&](FileHandle& out) {
        // The limit is inclusive: 4999 is below the file's 5000 bytes and refused whole, while
        // 5000 equals it and is copied.
        EXPECT_EQ(CopyArchiveFileIn("archives", out, "tech", "20261208.arc", 4999),
                  ArchiveCopy::kTooLarge);
    });
    EXPECT_EQ(reply, "");
    reply = Reply([&](FileHandle& out) {
        EXPECT_EQ(CopyArchiveFileIn("archives", out, "tech", "20261208.arc", 5000),
                  ArchiveCopy::kCopied);
    });
    EXPECT_EQ(reply, content);
}

struct RefusedCase {
    const char* name;
    const char* list;
    const char* file;
};
// Google Test uses this to show the case's name in failure output.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class GetRefusal : public ArchiveFiles, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(GetRefusal, NothingOutsideTheListsArchiveDirectoryIsCopied) {
    const RefusedCase& c = GetParam();
    // At least one of the two names must fail the plain-name check.
    EXPECT_FALSE(IsPlainArchiveName(c.list) && IsPlainArchiveName(c.file));
    std::string reply = Reply([&](FileHandle& out) {
        // A refused name is answered like a missing file, with kNoSuchFile and nothing written.
        EXPECT_EQ(CopyArchiveFileIn("archives", out, c.list, c.file), ArchiveCopy::kNoSuchFile);
    });
    EXPECT_EQ(reply, "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, GetRefusal,
    ::testing::Values(RefusedCase{"parent then other list", "tech", "../other/x"},
                      RefusedCase{"absolute path", "tech", "/etc/passwd"},
                      RefusedCase{"backslash parent", "tech", "a\\..\\b"},
                      RefusedCase{"backslash absolute", "tech", "\\etc\\passwd"},
                      RefusedCase{"drive", "tech", "C:x"},
                      RefusedCase{"parent alone", "tech", ".."},
                      RefusedCase{"the directory itself", "tech", "."},
                      RefusedCase{"empty", "tech", ""},
                      RefusedCase{"control character", "tech", "x\n"},
                      RefusedCase{"list name with a parent", "..", "other"},
                      RefusedCase{"list name with a slash", "tech/../other", "x"}));

TEST_F(ArchiveFiles, GetOfAMissingFileOrADirectoryIsNoSuchFile) {
    ASSERT_TRUE(MakeDirectory(dir_ / "archives/tech/sub"));
    std::string reply = Reply([&](FileHandle& out) {
        EXPECT_EQ(CopyArchiveFileIn("archives", out, "tech", "19990101.arc"),
                  ArchiveCopy::kNoSuchFile);
        // A directory inside the list's folder is answered like a missing file.
        EXPECT_EQ(CopyArchiveFileIn("archives", out, "tech", "sub"), ArchiveCopy::kNoSuchFile);
    });
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(IsPlainArchiveName("20261208.arc"));
    // Dots are refused only as whole names, so leading dots followed by other bytes still make a
    // plain name.
    EXPECT_TRUE(IsPlainArchiveName("...x"));
}

}  // namespace
}  // namespace vorna
