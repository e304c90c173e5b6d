// File layer: every file the daemon touches goes through here. Configured names use "\"
// and ignore case (OS/2 style); they become POSIX paths only in this module.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_reader.h"
#include "platform/unique_fd.h"

namespace vorna {

inline constexpr size_t kDefaultLineCapacity = 1024;

// An open file. Move-only; closes itself. A handle opened for writing keeps other writers
// out (in this and in other processes) until it is closed. Never inherited by children.
class FileHandle {
  public:
    FileHandle() = default;
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsOpen() const { return fd_.IsOpen(); }
    explicit operator bool() const { return IsOpen(); }
    void Close();

    // Bytes read (fewer than wanted only at the end), 0 at the end, -1 on a read failure.
    [[nodiscard]] long ReadBlock(void* buffer, size_t wanted);
    // The next line without CR and LF, cut at capacity (the rest of that line is skipped).
    // At the end of the file, and after a read failure, the line is the single character
    // Ctrl-Z (kEndOfTextMark), and stays so; ReadFailed() tells the two apart.
    std::string ReadLine(size_t capacity = kDefaultLineCapacity);
    // False when no line could be read (line is then Ctrl-Z).
    bool ReadLine(std::string& line, size_t capacity = kDefaultLineCapacity);
    // A read of this handle failed (sticky until Close).
    bool ReadFailed() const { return readFailed_; }
    // The descriptor, for readers that stream the file themselves.
    int Descriptor() const { return fd_.Get(); }

    bool WriteBlock(const void* data, size_t count);
    bool WriteString(std::string_view text) { return WriteBlock(text.data(), text.size()); }
    bool WriteChar(char c) { return WriteBlock(&c, 1); }
    bool WriteEol() { return WriteBlock("\r\n", 2); }
    // The number right-aligned in exactly width characters (spaces).
    bool WriteNumber(uint64_t number, size_t width);
    // The number in exactly width characters with leading zeros.
    bool WriteNumberZeroPadded(uint32_t number, size_t width);
    // The decimal digits alone.
    bool WriteDecimal(uint32_t number);

    // Flushes the file's data to the disk.
    bool Sync();
    // The file's size now; -1 when it cannot be told.
    [[nodiscard]] int64_t Size() const;
    // Cuts the file back to size bytes (undoes a partial append).
    bool Truncate(uint64_t size);
    // Moves to the end (for appending); false on failure.
    bool SeekToEnd();
    bool Rewind();

    // Closes and reports whether the close succeeded (written data may be lost otherwise).
    [[nodiscard]] bool CloseChecked();
    // Why the last write, flush or close of this handle failed, in the system's words
    // ("No space left on device"); empty when none failed.
    std::string LastErrorText() const;

  private:
    friend FileHandle AdoptFileDescriptor(int fd);
    explicit FileHandle(int fd);
    void DropReadBuffer();

    struct LineState {
        explicit LineState(int fd) : source(fd), reader(source, 8192) {}
        FdSource source;
        LineReader reader;
    };

    UniqueFd fd_;
    std::unique_ptr<LineState> lines_;  // made at the first ReadLine
    bool readFailed_ = false;
    int lastError_ = 0;  // errno of the last failed write, flush or close
};

// The system's text for an errno value, as Postfix's "%m" shows it; LastSystemErrorText for
// the failure of the call just made (a file could not be created, say).
std::string SystemErrorText(int code);
std::string LastSystemErrorText();

// The POSIX path for a configured name: "\" becomes "/", and a name that does not exist
// as written is looked up component by component without regard to case (first match in
// byte order). A component that is not found keeps its spelling.
std::string PosixPath(std::string_view name);

// Opens an existing file; read-write opens keep other writers out and fail while another
// writer holds the file.
FileHandle FileOpenExisting(std::string_view name, bool readWrite);
// As FileOpenExisting, for files anybody may have put in a directory (the delivery
// queue): only a regular file is opened, never through a symbolic link, and a FIFO or a
// device is refused without waiting for a writer.
FileHandle FileOpenRegular(std::string_view name, bool readWrite);
// Every file created here (below, and by FileCopy and FileAppendCopy) gets mode 0600
// whatever the umask: they hold mail, passwords and the log.
// Creates a new file; fails if it exists.
FileHandle FileCreateNew(std::string_view name);
// As FileCreateNew; taken reports that the name was in use.
FileHandle FileCreateNewChecked(std::string_view name, bool& taken);
// For names the daemon makes itself in a directory already given as PosixPath made it: the
// path is used as it stands, with no look-up without regard to case (which reads the whole
// directory for a name that does not exist yet).
FileHandle FileCreateNewExact(const std::string& path, bool& taken);
bool FileExistsExact(const std::string& path);
bool FileMoveExact(const std::string& oldPath, const std::string& newPath);
// Opens for writing at the end, creating the file if it is missing.
FileHandle FileOpenAppend(std::string_view name);

// One trailing "\" or "/" is ignored; true for files and directories.
bool FileExists(std::string_view name);
bool DirectoryExists(std::string_view name);
void FileDelete(std::string_view name);
// Renames; fails when the new name exists (nothing is overwritten).
bool FileMove(std::string_view oldName, std::string_view newName);
// Renames over an existing file in one step (for saving a file crash-safely).
bool FileReplace(std::string_view oldName, std::string_view newName);
// Fails if the target exists.
bool FileCopy(std::string_view source, std::string_view target);
// Appends the source's bytes to the target (created if missing).
bool FileAppendCopy(std::string_view source, std::string_view target);
uint64_t FileSize(std::string_view name);
bool MakeDirectory(std::string_view name);
// As MakeDirectory, with access for the owner only (0700): folders that hold mail.
bool MakePrivateDirectory(std::string_view name);
// The file's group or others may read it (a secret that should be the owner's alone).
bool OthersMayRead(std::string_view name);
// Flushes a directory's entries to the disk, so that a rename in it survives a crash.
bool SyncDirectory(std::string_view name);
// Flushes every written file of the file system that holds the directory: one flush for
// many files written together, where a flush each would wait for the disk each time.
bool SyncFileSystemOf(std::string_view name);
// True for an existing regular file (not a directory or a device).
bool IsRegularFile(std::string_view name);
// A regular file itself, not a symbolic link to one.
bool IsPlainFile(std::string_view name);

// Copies what is left of source to the file in pieces of the given size. A read error is
// told apart from the end of the source (readError says why).
enum class CopyFault { kNone, kRead, kWrite };
CopyFault CopyToFile(ByteSource& source, FileHandle& out, size_t piece, std::string& readError);

// Reads a whole file; false when it cannot be opened or a read fails.
bool ReadWholeFile(std::string_view name, std::string& content);
// Saves a small file crash-safely: the content is written whole under the name and
// ".new", flushed to the disk, renamed over the name, and the directory flushed. On a
// failure the old file stays as it was and the temporary one is removed.
[[nodiscard]] bool ReplaceFileContent(std::string_view name, std::string_view content);
// The same through FileOpenRegular.
bool ReadWholeRegularFile(std::string_view name, std::string& content);

struct DirEntry {
    std::string name;  // the name within its directory
    uint64_t size = 0;
    std::time_t lastWrite = 0;
    std::time_t creation = 0;  // the status change time: Linux keeps no creation time here
    bool isDirectory = false;
    bool isHidden = false;
    bool isRegular = false;  // a regular file itself, not a link to one
};

// A directory search over a pattern such as "C:\\mail\\list\\*.MSG" ("*" and "?" in the
// last component, letters compared without regard to case). Entries come in byte order
// of their names. Dot files count as hidden.
class DirSearch {
  public:
    DirSearch() = default;
    bool First(std::string_view pattern, bool directoriesOnly, bool includeHidden);
    bool Next();
    void Close();
    const DirEntry& Entry() const { return entries_[position_]; }
    // The directory could not be read (not there, no access, a read error): an empty
    // result is then no empty directory. ErrorText says why, in the system's words.
    bool Failed() const { return error_ != 0; }
    std::string ErrorText() const;

  private:
    std::vector<DirEntry> entries_;
    size_t position_ = 0;
    int error_ = 0;
};

// The directory of the running program, without a trailing "/"; empty if unknown.
std::string GetProgramDirectory();

// Where the shipped language and canned files are looked for, in order: beside the
// program (the build tree), "../share/vorna" from it (an installed tree, whatever its
// prefix), then the share directory of the configured install prefix.
std::vector<std::string> ProgramDataDirectories();

// Text of the last name component of a path ("a/b/c.txt" -> "c.txt"), "\" and "/" alike.
std::string_view BaseName(std::string_view name);
// The directory a path names a file in ("a/b/c.txt" -> "a/b", "/c" -> "/", "c" -> "."),
// "\" and "/" alike: what to flush after a rename or deletion there.
std::string DirectoryName(std::string_view name);

}  // namespace vorna
