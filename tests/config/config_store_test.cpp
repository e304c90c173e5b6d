// The configuration store over real files: reads and writes through handles, the shared
// tree of concurrent opens, the writer lock between processes, saves that fail without
// harm, and the binary form's value limit.
#include "config/config_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A key's name, read in another way, is how a read picks its item. In A, one holds the single-byte
// number 7, four holds 1234, ten is exactly 10 characters and eleven is 11. BC holds a Members
// list block with two entries. The read tests rely on ten fitting a limit of 10 and eleven going
// one past it.
const std::string kSample =
    "[A]\r\n   one=(1)7\r\n   four=1234\r\n   ten='0123456789'\r\n   "
    "eleven='0123456789X'\r\n[/A]\r\n"
    "[BC]\r\n   [Members]\r\n      a@x.org\r\n      (D)b@y.org\r\n   [/Members]\r\n[/BC]\r\n";

// A save that replaces the file gives it a new inode. Comparing inodes therefore tells whether a
// close rewrote the store or left it untouched. EXPECT is used rather than ASSERT because gtest's
// ASSERT needs a void function.
ino_t InodeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// The names are sorted so that comparing them against literal vectors does not depend on the order
// the directory returns.
std::vector<std::string> FilesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Log lines of the store, written to a log file in the test's directory.
class StoreLog {
  public:
    // Sends the store's log lines to the given file, so a test can look for a message after the
    // store has acted.
    explicit StoreLog(const std::string& path) : path_(path), context_(LogContextCreate()) {
        SetLogTargets(context_.get(), path, 1);
        SetConfigLog(LogIdentityCreate(context_.get(), "CfgTest "));
    }
    ~StoreLog() {
        // The store's log identity is cleared before the context it was created from is closed.
        SetConfigLog(LogIdentity{});
        LogContextClose(context_);
    }
    std::string Text() {
        // The flush comes first so that buffered lines are in the file before it is read. If no
        // line was ever written, the file is absent and the text is empty.
        FlushLogFiles();
        return test::Exists(path_) ? ReadFile(path_) : "";
    }

  private:
    std::string path_;
    LogContextPtr context_;
};

// A true flag selects the text form. So vorna.ini opens the VORNA.TNI beside it even though the
// case differs. The binary open of VORNA.INI fails because only the text file exists.
TEST(ConfigStore, OptionTOpensTheTextFileWhateverTheCase) {
    TempDir dir;
    WriteFile(dir / "VORNA.TNI", kSample);
    ConfigHandle handle = ConfigOpen(dir / "vorna.ini", true);
    ASSERT_TRUE(ConfigValid(handle));
    uint32_t four = 0;
    EXPECT_TRUE(ConfigReadExact(handle, "A", "four", four));
    EXPECT_EQ(four, 1234u);
    EXPECT_FALSE(ConfigValid(ConfigOpen(dir / "VORNA.INI", false)));  // no binary file there
    EXPECT_FALSE(ConfigValid(ConfigOpen(dir / "OTHER.INI", true)));
}

TEST(ConfigStore, ReadsKeepTheCallersVariableUnlessTheSizeMatches) {
    TempDir dir;
    WriteFile(dir / "V.TNI", kSample);
    ConfigHandle handle = ConfigOpen(dir / "V.TNI", true);
    ASSERT_TRUE(handle);

    uint32_t number = 99;
    EXPECT_FALSE(ConfigReadExact(handle, "A", "one", number));  // a 1-byte item
    EXPECT_EQ(number, 99u);
    EXPECT_FALSE(ConfigReadExact(handle, "A", "missing", number));
    EXPECT_FALSE(ConfigReadExact(handle, "nowhere", "one", number));
    EXPECT_EQ(number, 99u);
    uint8_t byte = 0;
    EXPECT_TRUE(ConfigReadExact(handle, "A", "one", byte));
    EXPECT_EQ(byte, 7);
    bool flag = false;
    // A bool has the same size as the one-byte item, so the read succeeds and the stored 7 reads
    // as true.
    EXPECT_TRUE(ConfigReadExact(handle, "A", "one", flag));
    EXPECT_TRUE(flag);

    std::string text = "unchanged";
    EXPECT_TRUE(ConfigReadString(handle, "A", "ten", text, 10));
    EXPECT_EQ(text, "0123456789");
    text = "unchanged";
    // eleven has 11 bytes, one more than the limit, so the read fails and leaves the caller's
    // string as it was.
    EXPECT_FALSE(ConfigReadString(handle, "A", "eleven", text, 10));
    EXPECT_EQ(text, "unchanged");

    char buffer[4] = {};
    EXPECT_FALSE(ConfigRead(handle, "A", "ten", buffer, sizeof buffer));
    EXPECT_TRUE(ConfigRead(handle, "A", "missing", buffer, 0));  // size 0: nothing to read
    size_t size = 42;
    // A missing item makes the call return false and also sets the size to 0, replacing the
    // earlier 42.
    EXPECT_FALSE(ConfigItemSize(handle, "A", "missing", size));
    EXPECT_EQ(size, 0u);
}

TEST(ConfigStore, NameListsOfApplicationsKeysAndListValues) {
    TempDir dir;
    WriteFile(dir / "V.TNI", kSample);
    ConfigHandle handle = ConfigOpen(dir / "V.TNI", true);
    size_t size = 0;
    // An empty application and an empty key ask for the list of application names. Each name ends
    // with a zero byte, and one more zero closes the list.
    ASSERT_TRUE(ConfigItemSize(handle, "", "", size));
    EXPECT_EQ(size, 6u);  // "A", "BC": 2 + 3 + 1
    NameListCursor cursor = NameListOpen(handle, "", "");
    EXPECT_EQ(NameListNext(cursor), "A");
    EXPECT_EQ(NameListNext(cursor), "BC");
    EXPECT_EQ(NameListNext(cursor), "");
    NameListClose(cursor);

    cursor = NameListOpen(handle, "A", "");
    // Keys come back sorted by name, not in file order: the file has one, four, ten, eleven, but
    // the list starts with eleven, then four.
    EXPECT_EQ(NameListNext(cursor), "eleven");
    EXPECT_EQ(NameListNext(cursor), "four");

    // Pieces of a long name; a name that exactly fills the capacity is not the end.
    cursor = NameListOpen(handle, "BC", "Members");
    EXPECT_EQ(NameListNext(cursor, 4), "a@x.");
    EXPECT_EQ(NameListNext(cursor, 4), "org");
    // The "(D)" at the start of the list line is returned as part of the entry.
    EXPECT_EQ(NameListNext(cursor, 10), "(D)b@y.org");
    EXPECT_EQ(NameListNext(cursor, 10), "");
    // Once the list is done, further calls keep returning an empty name.
    EXPECT_EQ(NameListNext(cursor, 10), "");

    // A key that does not exist gives an empty list rather than a failed open.
    cursor = NameListOpen(handle, "BC", "missing");
    EXPECT_EQ(NameListNext(cursor), "");
}

// Typed writes keep their kind in the text form: a four-letter text is no number.
TEST(ConfigStore, TypedWritesAreSavedInTheirNaturalForm) {
    TempDir dir;
    ConfigHandle store = ConfigCreate(dir / "VORNA.TNI", true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(ConfigWriteString(store, "demo", "Abbreviation", "demo"));
    ASSERT_TRUE(ConfigWriteString(store, "demo", "language", "de"));
    // In the saved file, the one-byte number carries the (1) width mark, while the four-byte
    // interval written next is saved bare as 30.
    ASSERT_TRUE(ConfigWriteVar(store, "demo", "Nonsub", uint8_t{2}));
    ASSERT_TRUE(ConfigWriteVar(store, "demo", "interval", uint32_t{30}));
    ASSERT_TRUE(ConfigClose(store));
    std::string saved = test::ReadFile(dir / "VORNA.TNI");
    for (const char* line :
         {"Abbreviation=demo\r\n", "language=de\r\n", "Nonsub=(1)2\r\n", "interval=30\r\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
}

// A file with a line that cannot be read is never rewritten: writes fail, the file stays.
TEST(ConfigStore, AFileWithAnUnreadableLineRefusesWrites) {
    TempDir dir;
    const std::string typed = "[demo]\r\n   Abbreviation=demo\r\n   oops\r\n[/demo]\r\n";
    test::WriteFile(dir / "VORNA.TNI", typed);
    // The unreadable line does not stop the open or the reads. Only changes are refused.
    ConfigHandle store = ConfigOpen(dir / "VORNA.TNI", true);
    ASSERT_TRUE(store);
    std::string value;
    EXPECT_TRUE(ConfigRead(store, "demo", "Abbreviation", value));
    EXPECT_FALSE(ConfigWriteString(store, "demo", "Abbreviation", "new"));
    EXPECT_FALSE(ConfigDeleteKey(store, "demo", "Abbreviation"));
    EXPECT_FALSE(ConfigDeleteApplication(store, "demo"));
    // Close succeeds because nothing was changed, so nothing had to be saved.
    EXPECT_TRUE(ConfigClose(store));
    EXPECT_EQ(test::ReadFile(dir / "VORNA.TNI"), typed);
}

TEST(ConfigStore, ChangesAreWrittenOnlyWhenSomethingChanged) {
    TempDir dir;
    const std::string path = dir / "V.TNI";
    WriteFile(path, kSample);
    ino_t original = InodeOf(path);
    {
        ConfigHandle handle = ConfigOpen(path, true);
        std::string value;
        EXPECT_TRUE(ConfigRead(handle, "A", "four", value));
        // The delete reports success, but with no application there is nothing to remove, so the
        // handle's end of scope leaves the file alone.
        EXPECT_TRUE(ConfigDeleteKey(handle, "nowhere", "four"));  // missing application: no change
    }
    EXPECT_EQ(InodeOf(path), original);
    EXPECT_EQ(ReadFile(path), kSample);
    {
        ConfigHandle handle = ConfigOpen(path, true);
        EXPECT_TRUE(ConfigDeleteApplication(handle, "nowhere"));  // counts as a change
        EXPECT_TRUE(ConfigClose(handle));
        // After a close, the handle is no longer valid.
        EXPECT_FALSE(ConfigValid(handle));
    }
    // This time the file was replaced. The replacement must have mode 0600, and no temporary file
    // may be left in the directory.
    EXPECT_NE(InodeOf(path), original);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"V.TNI"});  // no temporary file left
}

TEST(ConfigStore, WritesDeletesCopiesAndRenamesSurviveTheSave) {
    TempDir dir;
    const std::string path = dir / "V.TNI";
    {
        ConfigHandle handle = ConfigCreate(path, true);
        ASSERT_TRUE(handle);
        EXPECT_FALSE(ConfigValid(ConfigCreate(path, true)));  // exists now
        EXPECT_TRUE(ConfigWriteVar(handle, "L", "BatchLimit", uint32_t{50}));
        EXPECT_TRUE(ConfigWriteVar(handle, "L", "Moderated", true));
        // The value has 9 bytes with a zero after "list". The string read below returns only
        // "list".
        EXPECT_TRUE(ConfigWriteString(handle, "L", "Name", std::string_view("list\0rest", 9)));
        // A 100000-byte value must survive the text form's save and read back whole.
        EXPECT_TRUE(ConfigWrite(handle, "L", "Big", std::string(100000, 'm')));
        EXPECT_TRUE(ConfigWrite(handle, "L", "Gone", "x"));
        EXPECT_TRUE(ConfigDeleteKey(handle, "L", "Gone"));
        // An empty application name or an empty key name is refused.
        EXPECT_FALSE(ConfigWrite(handle, "", "k", "x"));
        EXPECT_FALSE(ConfigWrite(handle, "L", "", "x"));
        EXPECT_TRUE(ConfigCopyApplication(handle, "L", "Copy"));
        EXPECT_TRUE(ConfigWrite(handle, "Old", "k", "v"));
        EXPECT_TRUE(ConfigRenameApplication(handle, "Old", "New"));
        // Renaming an application to its own name succeeds.
        EXPECT_TRUE(ConfigRenameApplication(handle, "New", "New"));
        EXPECT_FALSE(ConfigCopyApplication(handle, "missing", "New"));
    }
    // This handle ends its scope without ConfigClose, yet the reopen below finds every change
    // saved.
    ConfigHandle handle = ConfigOpen(path, true);
    ASSERT_TRUE(handle);
    uint32_t limit = 0;
    bool moderated = false;
    std::string text;
    EXPECT_TRUE(ConfigReadExact(handle, "L", "BatchLimit", limit));
    EXPECT_EQ(limit, 50u);
    EXPECT_TRUE(ConfigReadExact(handle, "L", "Moderated", moderated));
    EXPECT_TRUE(moderated);
    EXPECT_TRUE(ConfigReadString(handle, "L", "Name", text, 256));
    EXPECT_EQ(text, "list");
    EXPECT_TRUE(ConfigRead(handle, "L", "Big", text));
    EXPECT_EQ(text, std::string(100000, 'm'));
    EXPECT_FALSE(ConfigRead(handle, "L", "Gone", text));
    EXPECT_TRUE(ConfigReadExact(handle, "Copy", "BatchLimit", limit));  // the copy keeps its source
    EXPECT_TRUE(ConfigReadExact(handle, "L", "BatchLimit", limit));
    EXPECT_TRUE(ConfigRead(handle, "New", "k", text));
    // After the rename, Old is gone, so even a read with an empty key finds nothing.
    EXPECT_FALSE(ConfigRead(handle, "Old", "", text));
}

// A kill during a save leaves the temporary copy beside the store; the next open (with the
// writer lock, so no save is under way) removes it, and nothing else of the directory.
TEST(ConfigStore, TemporaryCopiesLeftByAKilledSaveGoAtTheNextOpen) {
    TempDir dir;
    StoreLog log(dir / "STORE.LOG");
    WriteFile(dir / "VORNA.TNI", kSample);
    // A temporary copy is 1300000 bytes.
    const std::string copy(1300000, 'm');
    // These two names are VORNA plus eight digits or capital letters, ending in .TMP. They are the
    // only planted files the open is expected to remove.
    for (const char* name : {"VORNA00000000.TMP", "VORNA0000001Z.TMP"}) WriteFile(dir / name, copy);
    // These names must survive the open. They are a seven-character middle, another prefix, a .TNI
    // ending, lower-case letters, and an unrelated file.
    for (const char* name : {"VORNA0000002.TMP", "OTHER00000000.TMP", "VORNA00000000.TNI",
                             "VORNAabcdefgh.TMP", "keep.txt"})
        WriteFile(dir / name, "not ours");
    // A symbolic link is kept even though its name matches the pattern.
    std::filesystem::create_symlink(dir / "keep.txt", dir / "VORNA00000003.TMP");
    {
        ConfigHandle store = ConfigOpen(dir / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        std::string text;
        EXPECT_TRUE(ConfigReadString(store, "A", "ten", text, 10));
        EXPECT_EQ(text, "0123456789");
        EXPECT_TRUE(ConfigClose(store));
    }
    std::vector<std::string> left = FilesIn(dir.Path());
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](const std::string& n) {
                                  // The log file, and any name containing ".$$$", are dropped, so
                                  // only the planted files and the store are compared.
                                  return n.find(".LOG") != n.npos || n.find(".$$$") != n.npos;
                              }),
               left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"OTHER00000000.TMP", "VORNA.TNI", "VORNA00000000.TNI",
                                              "VORNA00000003.TMP", "VORNA0000002.TMP",
                                              "VORNAabcdefgh.TMP", "keep.txt"}));
    // The log must count exactly the two removed copies.
    EXPECT_NE(log.Text().find("2 temporary copy(ies) of the configuration file"), std::string::npos)
        << log.Text();
}

TEST(ConfigStore, InvalidHandlesDoNothing) {
    ConfigHandle none;
    std::string value;
    EXPECT_FALSE(ConfigValid(none));
    EXPECT_FALSE(ConfigWrite(none, "A", "k", "v"));
    EXPECT_FALSE(ConfigRead(none, "A", "k", value));
    EXPECT_FALSE(ConfigDeleteApplication(none, "A"));
    // Closing a handle that was never opened still reports success.
    EXPECT_TRUE(ConfigClose(none));
}

TEST(ConfigStore, TheFormatFileIsAppliedAtEverySave) {
    TempDir dir;
    const std::string path = dir / "V.TNI";
    WriteFile(path, "[A]\r\n   secret=(X) 01 02 03 04 05\r\n   code=1684234849\r\n[/A]\r\n");
    // The format file has the store's base name in lower case and is read at every save. In the
    // expected result, secret is gone and code is written as the text abcd.
    WriteFile(dir / "v.fmt", "[A]\r\n   secret=*\r\n   code='\r\n[/A]\r\n");
    {
        ConfigHandle handle = ConfigOpen(path, true);
        EXPECT_TRUE(ConfigWrite(handle, "A", "other", "x"));
    }
    // The one-byte "x", which has no format entry, is saved as the number (1)120.
    EXPECT_EQ(ReadFile(path), "[A]\r\n   code=abcd\r\n   other=(1)120\r\n[/A]\r\n");
}

TEST(ConfigStore, AReadOnlyOpenReadsAHeldStoreAsOnDiskAndWritesNothing) {
    TempDir dir;
    const std::string path = dir / "V.TNI";
    WriteFile(path, kSample);
    ConfigHandle held = ConfigOpen(path, true);
    ASSERT_TRUE(held);
    ASSERT_TRUE(ConfigWriteVar(held, "A", "one", uint8_t{9}));  // not saved yet

    // A read-only open reads the file itself, not the tree shared with the held writable open. So
    // it sees 7 instead of the unsaved 9.
    ConfigHandle reader = ConfigOpenReadOnly(path, true);
    ASSERT_TRUE(reader);
    uint8_t one = 0;
    EXPECT_TRUE(ConfigReadExact(reader, "A", "one", one));
    EXPECT_EQ(one, 7);  // the file, not the other open's tree
    EXPECT_FALSE(ConfigWriteVar(reader, "A", "one", uint8_t{8}));
    EXPECT_FALSE(ConfigDeleteApplication(reader, "BC"));
    EXPECT_FALSE(ConfigRenameApplication(reader, "BC", "CD"));
    EXPECT_TRUE(ConfigClose(reader));
    EXPECT_EQ(ReadFile(path), kSample);

    EXPECT_TRUE(ConfigClose(held));
    // Closing the held handle saved its change, so a new read-only open now sees 9.
    reader = ConfigOpenReadOnly(path, true);
    EXPECT_TRUE(ConfigReadExact(reader, "A", "one", one));
    EXPECT_EQ(one, 9);
    // A file that does not exist gives an invalid handle.
    EXPECT_FALSE(ConfigOpenReadOnly(dir / "NONE.TNI", true));
}

TEST(ConfigStoreSharing, TwoThreadsShareOneTreeAndTheFileIsWrittenOnceAtTheLastClose) {
    TempDir dir;
    const std::string path = dir / "Shared.TNI";
    WriteFile(path, kSample);
    ino_t original = InodeOf(path);

    ConfigHandle first;
    ConfigHandle second;
    // The two opens spell the name in different cases and run on separate threads, yet they share
    // one tree. The second handle therefore sees the first's write before anything is saved.
    std::thread a([&] { first = ConfigOpen(dir / "shared.tni", true); });
    a.join();
    std::thread b([&] { second = ConfigOpen(dir / "SHARED.TNI", true); });
    b.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);

    std::thread writer([&] { EXPECT_TRUE(ConfigWriteVar(first, "A", "four", uint32_t{77})); });
    writer.join();
    uint32_t seen = 0;
    std::thread reader([&] { EXPECT_TRUE(ConfigReadExact(second, "A", "four", seen)); });
    reader.join();
    EXPECT_EQ(seen, 77u);

    std::thread closeFirst([&] { EXPECT_TRUE(ConfigClose(first)); });
    closeFirst.join();
    // Closing the first handle saves nothing while the second is still open: same inode, same
    // bytes.
    EXPECT_EQ(InodeOf(path), original);
    EXPECT_EQ(ReadFile(path), kSample);

    std::thread closeSecond([&] { EXPECT_TRUE(ConfigClose(second)); });
    closeSecond.join();
    // The last close writes the shared tree, so the file is replaced and holds the new value.
    EXPECT_NE(InodeOf(path), original);
    EXPECT_NE(ReadFile(path).find("   four=77\r\n"), std::string::npos);
}

TEST(ConfigStoreSharing, ManyThreadsWritingThroughTheirOwnHandles) {
    TempDir dir;
    const std::string path = dir / "Busy.TNI";
    WriteFile(path, "");
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 20; ++i) {
                // Each iteration opens a fresh handle, which is closed at the end of the loop
                // body.
                ConfigHandle handle = ConfigOpen(path, true);
                ASSERT_TRUE(handle);
                EXPECT_TRUE(
                    ConfigWriteVar(handle, "T" + std::to_string(t), "k" + std::to_string(i), i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ConfigHandle handle = ConfigOpen(path, true);
    size_t size = 0;
    ASSERT_TRUE(ConfigItemSize(handle, "", "", size));
    // Four names, T0 to T3, each of 2 characters plus its zero byte, give 12 bytes. The closing
    // zero makes 13.
    EXPECT_EQ(size, 4 * 3 + 1u);  // T0 to T3
    uint32_t value = 0;
    EXPECT_TRUE(ConfigReadExact(handle, "T3", "k19", value));
    EXPECT_EQ(value, 19u);
}

// Runs body in a child process and gives its exit code.
int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    // The child leaves with _exit, so it never returns into the test framework or runs the
    // parent's exit handlers.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 100 plus the signal number. This keeps it apart from the
    // small codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ConfigStoreProcesses, ASecondProcessCannotOpenAStoreTheFirstHolds) {
    TempDir dir;
    const std::string path = dir / "V.TNI";
    WriteFile(path, kSample);
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    // Forked before the parent opens the store, so the child shares nothing with it.
    pid_t pid = fork();
    if (pid == 0) {
        char signal;
        if (read(toChild[0], &signal, 1) != 1) _exit(10);
        // The handle is a temporary, so it is closed again right after the validity check.
        bool whileHeld = ConfigValid(ConfigOpen(path, true));
        if (write(toParent[1], "x", 1) != 1) _exit(11);
        if (read(toChild[0], &signal, 1) != 1) _exit(12);
        bool afterClose = ConfigValid(ConfigOpen(path, true));
        // Bit 1 means the child opened the store while the parent held it. Bit 2 means the child
        // could not open it after the parent closed.
        _exit((whileHeld ? 1 : 0) | (afterClose ? 0 : 2));
    }
    ConfigHandle handle = ConfigOpen(path, true);
    ASSERT_TRUE(handle);
    char signal;
    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    // The parent waits for the child's answer before closing, so the child's first attempt always
    // falls while the store is held.
    ASSERT_EQ(read(toParent[0], &signal, 1), 1);
    EXPECT_TRUE(ConfigClose(handle));
    // This byte is sent only after the close, so the child's second attempt finds the store free.
    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened while held; 2: not opened after the close";
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST(ConfigStoreSaving, AFailedWriteLeavesTheOldFileAsItWas) {
    TempDir dir;
    const std::string path = dir / "V.TNI";
    WriteFile(path, kSample);
    // The child may not write files past 2000 bytes, so the new file cannot be written.
    int code = InChild([&] {
        // The 5000-byte value alone is larger than 2000 bytes, so writing the new file must fail.
        struct rlimit limit = {2000, 2000};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Ignoring SIGXFSZ makes the oversized write fail with an error instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        ConfigHandle handle = ConfigOpen(path, true);
        // Code 3 separates a failed open or write in memory from the save's own result.
        if (!handle || !ConfigWrite(handle, "A", "big", std::string(5000, 'x'))) return 3;
        // ConfigClose must report failure. A true result is returned as 1, which the test rejects.
        return ConfigClose(handle) ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "1: the save claimed success";
    EXPECT_EQ(ReadFile(path), kSample);
    // After the failed save, no temporary file may be left next to the store.
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"V.TNI"});
}

TEST(ConfigStoreSaving, ADirectoryReplacedByAFileFailsTheSaveVisibly) {
    TempDir dir;
    StoreLog log(dir / "store.log");
    std::filesystem::create_directory(dir / "sub");
    WriteFile(dir / "sub/V.TNI", kSample);
    ConfigHandle handle = ConfigOpen(dir / "sub/V.TNI", true);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(ConfigWrite(handle, "A", "new", "value"));
    // The directory is moved away and a plain file takes its path, so the save into sub/ cannot
    // succeed.
    std::filesystem::rename(dir / "sub", dir / "moved");
    WriteFile(dir / "sub", "a file where the directory was");
    EXPECT_FALSE(ConfigClose(handle));
    // The moved original still holds the sample, and the log reports that the change was not
    // saved.
    EXPECT_EQ(ReadFile(dir / "moved/V.TNI"), kSample);
    EXPECT_NE(log.Text().find("not saved"), std::string::npos);
}

TEST(ConfigStoreBinary, ProfilesReadWriteAndRefuseOversizedValuesVisibly) {
    TempDir dir;
    StoreLog log(dir / "store.log");
    const std::string path = dir / "VORNA.INI";
    {
        ConfigHandle handle = ConfigCreate(path, false);
        ASSERT_TRUE(handle);
        EXPECT_TRUE(ConfigWriteVar(handle, "$SYS", "BatchLimit", uint32_t{70}));
        // 65535 bytes is accepted, while 65536 bytes is refused.
        EXPECT_TRUE(ConfigWrite(handle, "big\x01list", "Members", std::string(65535, 'm')));
        EXPECT_FALSE(ConfigWrite(handle, "big\x01list", "Members", std::string(65536, 'm')));
        // A refused value in a new application creates nothing: the later size query for "other"
        // fails.
        EXPECT_FALSE(ConfigWrite(handle, "other", "Members", std::string(70000, 'm')));
        size_t size = 0;
        EXPECT_TRUE(ConfigItemSize(handle, "big\x01list", "Members", size));
        EXPECT_EQ(size, 65535u);  // unchanged
        EXPECT_FALSE(ConfigItemSize(handle, "other", "", size));
    }
    std::string logged = log.Text();
    // In the log, the control byte in the application name is shown as "?".
    EXPECT_NE(logged.find("big?list / Members"), std::string::npos) << logged;
    EXPECT_NE(logged.find("other / Members"), std::string::npos) << logged;

    std::string file = ReadFile(path);
    ASSERT_GE(file.size(), 20u);
    // The test checks the binary file's first four bytes against fixed values.
    EXPECT_EQ(file.substr(0, 4), "\xFF\xFF\xFF\xFF");
    ConfigHandle handle = ConfigOpen(path, false);
    ASSERT_TRUE(handle);
    uint32_t limit = 0;
    EXPECT_TRUE(ConfigReadExact(handle, "$SYS", "BatchLimit", limit));
    EXPECT_EQ(limit, 70u);
    // A text open of the same path looks for VORNA.TNI, which does not exist.
    EXPECT_FALSE(ConfigValid(ConfigOpen(path, true)));  // no VORNA.TNI
}

TEST(ConfigStoreBinary, ADamagedProfileDoesNotOpen) {
    TempDir dir;
    StoreLog log(dir / "store.log");
    const std::string path = dir / "BAD.INI";
    // The file is 64 bytes and starts with the same four FF bytes as a written profile. The open
    // must fail and log "cannot be read".
    WriteFile(path,
              std::string("\xFF\xFF\xFF\xFF\x14\0\0\0\x40\0\0\0", 12) + std::string(52, '\0'));
    EXPECT_FALSE(ConfigValid(ConfigOpen(path, false)));
    EXPECT_NE(log.Text().find("cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace vorna
