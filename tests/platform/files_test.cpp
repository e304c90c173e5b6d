// File layer: opening rules, the line reader, case-blind names, writer exclusion across
// processes, no inherited handles, directory search, private modes of new files.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config_store.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Reads until the end mark has come back extraEnds+1 times, which shows ReadLine keeps returning
// the mark after the end. With the default of 1, the first mark drops extraEnds to 0 and the
// second takes it to -1 and stops.
std::vector<std::string> ReadAllLines(FileHandle& file, size_t capacity, int extraEnds = 1) {
    std::vector<std::string> lines;
    for (;;) {
        std::string line = file.ReadLine(capacity);
        lines.push_back(line);
        if (line == std::string(1, kEndOfTextMark) && --extraEnds < 0) break;
    }
    return lines;
}

// Creation never reuses an existing name.
TEST(Files, OpenAndCreateRules) {
    TempDir dir;
    EXPECT_FALSE(FileOpenExisting(dir / "missing", false));
    FileHandle created = FileCreateNew(dir / "new.txt");
    ASSERT_TRUE(created);
    created.WriteString("hello");
    created.Close();
    EXPECT_FALSE(FileCreateNew(dir / "new.txt"));
    bool taken = false;
    EXPECT_FALSE(FileCreateNewChecked(dir / "new.txt", taken));
    EXPECT_TRUE(taken);
    // On success taken is set back to false, even though the previous call left it true.
    FileHandle fresh = FileCreateNewChecked(dir / "other.txt", taken);
    EXPECT_TRUE(fresh);
    EXPECT_FALSE(taken);
    EXPECT_FALSE(FileCreateNewChecked(dir / "no-such-dir/x", taken));
    EXPECT_FALSE(taken);  // a missing directory is no taken name
}

// CR LF and LF both end a line, and a final line without an end still comes back. A line longer
// than capacity is cut, and the rest of it is skipped up to its end, so "next" follows
// "abcdefghij". Extra CRs before the LF are dropped.
TEST(Files, ReadLineTable) {
    struct Case {
        std::string content;
        size_t capacity;
        std::vector<std::string> lines;  // then the end mark twice
    } cases[] = {
        {"a\r\nb", 1024, {"a", "b"}},
        {"a\nb\n", 1024, {"a", "b"}},
        {"", 1024, {}},
        {"\n\n", 1024, {"", ""}},
        {"abcdefghijklmnopqrstuvwxy\nnext\n", 10, {"abcdefghij", "next"}},
        {"x\r\r\ny", 1024, {"x", "y"}},
        {std::string(10000, 'z') + "\nend", 20000, {std::string(10000, 'z'), "end"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "f", c.content);
        FileHandle file = FileOpenExisting(dir / "f", false);
        ASSERT_TRUE(file);
        std::vector<std::string> expected = c.lines;
        expected.push_back(std::string(1, kEndOfTextMark));
        expected.push_back(std::string(1, kEndOfTextMark));
        EXPECT_EQ(ReadAllLines(file, c.capacity), expected) << c.content.substr(0, 40);
    }
}

// The block read starts right after "first\r\n", so bytes the line reader had already buffered are
// neither lost nor read twice.
TEST(Files, BlockReadsFollowBufferedLineReads) {
    TempDir dir;
    WriteFile(dir / "f", "first\r\nrest of it");
    FileHandle file = FileOpenExisting(dir / "f", false);
    EXPECT_EQ(file.ReadLine(), "first");
    char buffer[32] = {};
    long got = file.ReadBlock(buffer, sizeof buffer);
    ASSERT_GE(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "rest of it");
}

// At the end, ReadBlock returns 0 and ReadFailed stays false. An error gives -1 and sets
// ReadFailed, and both line reading and ReadWholeFile then report failure.
TEST(Files, ReadErrorsAreToldApartFromTheEnd) {
    TempDir dir;
    WriteFile(dir / "f", "all of it");
    FileHandle file = FileOpenExisting(dir / "f", false);
    char buffer[64];
    EXPECT_EQ(file.ReadBlock(buffer, sizeof buffer), 9);
    EXPECT_EQ(file.ReadBlock(buffer, sizeof buffer), 0);
    EXPECT_FALSE(file.ReadFailed());

    // Reading this process's memory at offset 0 fails with EIO: a read error, not the end.
    FileHandle failing = FileOpenExisting("/proc/self/mem", false);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing.ReadBlock(buffer, sizeof buffer), -1);
    EXPECT_TRUE(failing.ReadFailed());
    std::string line;
    FileHandle failingLines = FileOpenExisting("/proc/self/mem", false);
    EXPECT_FALSE(failingLines.ReadLine(line));
    EXPECT_TRUE(failingLines.ReadFailed());
    EXPECT_FALSE(ReadWholeFile("/proc/self/mem", line));
}

// The write lands at offset 4, just after the line that was read, and not at the end of the line
// reader's buffer. It overwrites "two" in place.
TEST(Files, WritesAfterReadsLandWhereTheReaderStopped) {
    TempDir dir;
    WriteFile(dir / "f", "one\ntwo\n");
    FileHandle file = FileOpenExisting(dir / "f", true);
    EXPECT_EQ(file.ReadLine(), "one");
    file.WriteString("TWO");
    file.Close();
    EXPECT_EQ(ReadFile(dir / "f"), "one\nTWO\n");
}

// The first open creates the file and the second extends it. WriteEol writes CR LF, and each
// handle is closed when its block ends.
TEST(Files, AppendCreatesOrExtends) {
    TempDir dir;
    {
        FileHandle file = FileOpenAppend(dir / "log");
        ASSERT_TRUE(file);
        file.WriteString("a");
        file.WriteEol();
    }
    {
        FileHandle file = FileOpenAppend(dir / "log");
        file.WriteString("b");
        file.WriteEol();
    }
    EXPECT_EQ(ReadFile(dir / "log"), "a\r\nb\r\n");
}

// WriteNumber follows the FormatRightAligned rules, including "*45" for overflow.
// WriteNumberZeroPadded pads with zeros and WriteDecimal does not pad at all.
TEST(Files, NumberForms) {
    TempDir dir;
    {
        FileHandle file = FileCreateNew(dir / "n");
        file.WriteNumber(42, 5);
        file.WriteChar('|');
        file.WriteNumberZeroPadded(42, 5);
        file.WriteChar('|');
        file.WriteDecimal(42);
        file.WriteChar('|');
        file.WriteNumber(12345, 3);
    }
    EXPECT_EQ(ReadFile(dir / "n"), "   42|00042|42|*45");
}

// Backslash or slash paths in any case resolve one component at a time to the entries on disk.
// PosixPath returns their real spelling.
TEST(Files, NamesUseBackslashesAndIgnoreCase) {
    TempDir dir;
    ASSERT_TRUE(MakeDirectory(dir / "Canned"));
    ASSERT_TRUE(MakeDirectory(dir / "Canned/en"));
    WriteFile(dir / "Canned/en/Welcome.txt", "hi");
    WriteFile(dir / "VV.EN.lng", "x");
    EXPECT_TRUE(FileExists(dir.Path() + "\\canned\\EN\\welcome.TXT"));
    EXPECT_TRUE(FileExists(dir / "vv.en.LNG"));
    EXPECT_EQ(PosixPath(dir.Path() + "\\CANNED\\EN\\Welcome.txt"), dir / "Canned/en/Welcome.txt");
    // A missing last component keeps its spelling under the found directories.
    EXPECT_EQ(PosixPath(dir.Path() + "\\canned\\en\\New.txt"), dir / "Canned/en/New.txt");
    std::string content;
    EXPECT_TRUE(ReadWholeFile(dir.Path() + "\\CANNED\\en\\WELCOME.txt", content));
    EXPECT_EQ(content, "hi");
    // Creating a name that exists in another case is a taken name, as on OS/2.
    bool taken = false;
    EXPECT_FALSE(FileCreateNewChecked(dir / "canned/en/welcome.txt", taken));
    EXPECT_TRUE(taken);
}

// A trailing separator of either kind is accepted, but only for a path that exists.
TEST(Files, ExistsIgnoresOneTrailingSeparator) {
    TempDir dir;
    ASSERT_TRUE(MakeDirectory(dir / "sub"));
    EXPECT_TRUE(FileExists(dir.Path() + "\\sub\\"));
    EXPECT_TRUE(FileExists(dir / "sub/"));
    EXPECT_FALSE(FileExists(dir / "nothing/"));
}

// A missing file and an empty file both report size 0. Copy and move refuse an existing target,
// while FileReplace overwrites it.
TEST(Files, MoveCopyDeleteSize) {
    TempDir dir;
    WriteFile(dir / "a", "12345");
    EXPECT_EQ(FileSize(dir / "a"), 5u);
    EXPECT_EQ(FileSize(dir / "missing"), 0u);
    EXPECT_TRUE(FileCopy(dir / "a", dir / "b"));
    EXPECT_FALSE(FileCopy(dir / "a", dir / "b"));  // an existing target fails
    EXPECT_TRUE(FileAppendCopy(dir / "a", dir / "b"));
    EXPECT_EQ(ReadFile(dir / "b"), "1234512345");
    EXPECT_TRUE(FileMove(dir / "b", dir / "c"));
    EXPECT_FALSE(FileExists(dir / "b"));
    EXPECT_FALSE(FileMove(dir / "b", dir / "d"));
    WriteFile(dir / "e", "other");
    EXPECT_FALSE(FileMove(dir / "c", dir / "e"));  // nothing is overwritten
    EXPECT_EQ(ReadFile(dir / "e"), "other");
    EXPECT_TRUE(FileReplace(dir / "e", dir / "c"));
    EXPECT_EQ(ReadFile(dir / "c"), "other");
    FileDelete(dir / "c");
    EXPECT_FALSE(FileExists(dir / "c"));
}

// An open writer blocks every other writer, in this process or in a forked one, and FileOpenAppend
// counts as a writer. Readers are still let in. The child leaves by _exit so that the copied test
// process runs no exit handlers.
TEST(Files, AWriterKeepsOtherWritersOutButNotReaders) {
    TempDir dir;
    WriteFile(dir / "store", "data");
    FileHandle writer = FileOpenExisting(dir / "store", true);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(FileOpenExisting(dir / "store", true));  // same process
    EXPECT_TRUE(FileOpenExisting(dir / "store", false));
    EXPECT_FALSE(FileOpenAppend(dir / "store"));
    pid_t child = fork();
    if (child == 0) {
        bool writerBlocked = !FileOpenExisting(dir / "store", true);
        bool readerAllowed = FileOpenExisting(dir / "store", false).IsOpen();
        _exit(writerBlocked && readerAllowed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    writer.Close();
    // Closing the writer lets a new writer in.
    EXPECT_TRUE(FileOpenExisting(dir / "store", true));
}

// In the shell, $$ is the child's own pid, so the listing shows only descriptors the child
// inherited. Finding no path under the temp dir means both handles were closed on exec.
TEST(Files, HandlesAreNotInheritedByChildren) {
    TempDir dir;
    WriteFile(dir / "f", "x");
    FileHandle reader = FileOpenExisting(dir / "f", false);
    FileHandle writer = FileCreateNew(dir / "g");
    ASSERT_TRUE(reader && writer);
    // A shell child lists where its open descriptors point: none may be our files.
    std::string out;
    auto code = test::RunProgram({"/bin/sh", "-c", "ls -l /proc/$$/fd"}, {},
                                 std::chrono::seconds(10), &out);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(out.find(dir.Path()), std::string::npos) << out;
}

// The pattern is matched case-blind, even after a backslash. Dot files are skipped unless the
// third argument is true, and directories that match the pattern are listed with size 0. The test
// expects the names in this order.
TEST(Files, DirectorySearch) {
    TempDir dir;
    WriteFile(dir / "b.MSG", "bb");
    WriteFile(dir / "a.msg", "a");
    WriteFile(dir / "c.txt", "ccc");
    WriteFile(dir / ".hidden.msg", "h");
    ASSERT_TRUE(MakeDirectory(dir / "sub.msg"));
    DirSearch search;
    std::vector<std::string> names;
    for (bool more = search.First(dir.Path() + "\\*.MSG", false, false); more; more = search.Next())
        names.push_back(search.Entry().name + ":" + std::to_string(search.Entry().size));
    EXPECT_EQ(names, (std::vector<std::string>{"a.msg:1", "b.MSG:2", "sub.msg:0"}));
    // With the second argument true, only directories are returned.
    ASSERT_TRUE(search.First(dir / "*", true, false));
    EXPECT_EQ(search.Entry().name, "sub.msg");
    EXPECT_TRUE(search.Entry().isDirectory);
    EXPECT_GT(search.Entry().lastWrite, 0);
    EXPECT_FALSE(search.Next());
    ASSERT_TRUE(search.First(dir / "*.msg", false, true));
    EXPECT_EQ(search.Entry().name, ".hidden.msg");
    // No match and a missing directory both make First return false.
    EXPECT_FALSE(search.First(dir / "*.none", false, false));
    EXPECT_FALSE(search.First(dir / "missing/*", false, false));
}

// The program directory has no trailing slash and is a prefix of the executable path read from
// /proc/self/exe.
TEST(Files, ProgramDirectoryIsWhereTheTestRuns) {
    std::string dir = GetProgramDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    EXPECT_TRUE(DirectoryExists(dir));
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(self, n).rfind(dir + "/", 0), 0u);
}

// Every file the layer makes holds mail, a password or the log: it is the owner's alone,
// whatever umask the daemon was started with.
struct UmaskCase {
    // The case name becomes the test suffix and is what PrintTo shows.
    const char* name;
    mode_t umask;
};
// This lets gtest print the case name instead of the struct's raw bytes.
void PrintTo(const UmaskCase& c, std::ostream* out) {
    *out << c.name;
}

// Sets the process umask for one scope. The constructor keeps the value umask returns, which is
// the previous mask, and the destructor puts it back.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

unsigned ModeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 01000;  // no such file: never 0600
    // The mask keeps the permission bits together with setuid, setgid and sticky, so any extra bit
    // also fails the 0600 check.
    return info.st_mode & 07777;
}

class PrivateFilesTest : public ::testing::TestWithParam<UmaskCase> {};

// Every creation path, including both config store kinds, must give 0600 under each umask. A mask
// of 0 would allow group and other access, and 0277 would strip the owner's write bit. Each
// temporary handle closes at the end of its own statement, before the modes are read.
TEST_P(PrivateFilesTest, EveryWayOfMakingAFileGivesMode0600) {
    TempDir dir;
    WriteFile(dir / "source", "From: a@example.org\r\n\r\nmail\r\n");
    ScopedUmask mask(GetParam().umask);

    EXPECT_TRUE(FileCreateNew(dir / "created"));
    bool taken = false;
    EXPECT_TRUE(FileCreateNewChecked(dir / "checked", taken));
    EXPECT_TRUE(FileOpenAppend(dir / "appended"));
    EXPECT_TRUE(FileCopy(dir / "source", dir / "copied"));
    EXPECT_TRUE(FileAppendCopy(dir / "source", dir / "append-copied"));
    ConfigHandle store = ConfigCreate(dir / "V.TNI", true);
    ASSERT_TRUE(store);
    EXPECT_TRUE(ConfigWriteString(store, "$SYS", "AdminPassword", "secret"));
    EXPECT_TRUE(ConfigClose(store));
    ConfigHandle binary = ConfigCreate(dir / "V.INI", false);
    ASSERT_TRUE(binary);
    EXPECT_TRUE(ConfigWriteString(binary, "$SYS", "AdminPassword", "secret"));
    EXPECT_TRUE(ConfigClose(binary));

    for (const char* name :
         {"created", "checked", "appended", "copied", "append-copied", "V.TNI", "V.INI"})
        EXPECT_EQ(ModeOf(dir / name), 0600u) << name;
}

// An existing file keeps the mode it has: only new files are made private.
TEST_P(PrivateFilesTest, AppendingLeavesAnExistingFilesModeAlone) {
    TempDir dir;
    WriteFile(dir / "source", "more\r\n");
    WriteFile(dir / "old", "old\r\n");
    // The mode is set before the umask changes, so the expected 0640 is known and differs from
    // 0600.
    ASSERT_EQ(chmod((dir / "old").c_str(), 0640), 0);
    ScopedUmask mask(GetParam().umask);
    EXPECT_TRUE(FileOpenAppend(dir / "old"));
    EXPECT_TRUE(FileAppendCopy(dir / "source", dir / "old"));
    EXPECT_EQ(ModeOf(dir / "old"), 0640u);
    EXPECT_EQ(ReadFile(dir / "old"), "old\r\nmore\r\n");
}

// Three masks are used, and the lambda turns each case's name into the test suffix.
INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFilesTest,
                         ::testing::Values(UmaskCase{"Usual022", 022}, UmaskCase{"Open000", 0},
                                           UmaskCase{"OwnerWriteMasked277", 0277}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna
