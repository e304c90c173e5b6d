// File layer over POSIX: "\" names become "/" paths with a case-insensitive fallback,
// writers take an open-file-description lock, every descriptor is close-on-exec, and every
// file made here is private to the owner (mode 0600).
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/conversions.h"
#include "platform/unique_fd.h"

namespace vorna {

namespace {

// Chunk size of each read in CopyInto.
constexpr size_t kCopyBufferBytes = 65536;

// Every backslash becomes a slash: "lists\\friends" gives "lists/friends".
std::string Slashes(std::string_view name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// lstat, so a symbolic link counts as existing even when its target is missing.
bool PathExists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The entry of directory dir whose name equals component without regard to case; the
// first in byte order when several do.
bool FindNoCase(const std::string& dir, const std::string& component, std::string& found) {
    // An empty dir means the current directory.
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return false;
    bool any = false;
    while (dirent* e = readdir(d)) {
        // Among several matches the smallest by strcmp wins: for "Readme" and "README", 'E' sorts
        // before 'e', so "README" is chosen whatever order readdir gives.
        if (EqualsNoCase(e->d_name, component) &&
            (!any || std::strcmp(e->d_name, found.c_str()) < 0)) {
            found = e->d_name;
            any = true;
        }
    }
    closedir(d);
    return any;
}

// Takes an open-file-description write lock: kept by this descriptor alone, so it keeps
// out other writers in this process as well as in others.
bool LockForWriting(int fd) {
    // The zero-initialised l_start and l_len cover the whole file. F_OFD_SETLK does not wait: it
    // fails at once when another description holds a conflicting lock.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

int OpenPath(const std::string& path, int flags, unsigned mode) {
    return OpenRetrying(path.c_str(), flags, mode);
}

// Opens an existing file, or creates it private when it is missing.
int OpenOrCreatePrivate(const std::string& path, int flags) {
    // Two rounds cover a race: the open fails with ENOENT, another process creates the file, so
    // the create fails with EEXIST, and the next round opens that file. A third collision gives
    // -1.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = OpenPath(path, flags, 0);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = CreatePrivateFile(path.c_str(), flags);
        if (fd >= 0 || errno != EEXIST) return fd;  // else made meanwhile: open that one
    }
    return -1;
}

// Copies from the descriptor's current position to end of file; the target is neither truncated
// nor rewound. A read error other than EINTR, or a failed write, makes the result false.
bool CopyInto(const std::string& source, int targetFd) {
    UniqueFd in(OpenPath(source, O_RDONLY, 0));
    if (!in) return false;
    std::unique_ptr<char[]> buffer(new char[kCopyBufferBytes]);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in.Get(), buffer.get(), kCopyBufferBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(targetFd, buffer.get(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    return ok;
}

}  // namespace

FileHandle AdoptFileDescriptor(int fd) {
    return FileHandle(fd);
}

// ---- FileHandle ----

FileHandle::FileHandle(int fd) : fd_(fd) {}

FileHandle::~FileHandle() = default;

FileHandle::FileHandle(FileHandle&& other) noexcept = default;
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept = default;

// Close errors are ignored here; CloseChecked below records them. Dropping the line reader and the
// failure flag lets a reused handle start over.
void FileHandle::Close() {
    fd_.Reset();
    lines_.reset();
    readFailed_ = false;
}

bool FileHandle::CloseChecked() {
    bool closed = fd_.Close();
    if (!closed) lastError_ = errno;
    lines_.reset();
    readFailed_ = false;
    return closed;
}

// The line reader reads ahead of what it hands out. If a 4096-byte read has delivered a 10-byte
// line, 4086 bytes are buffered; seeking back by 4086 puts the file position just after that line
// before any raw read or write.
void FileHandle::DropReadBuffer() {
    if (!lines_) return;
    // Give back what was read ahead so that the file position is where the caller thinks.
    size_t ahead = lines_->reader.Buffered();
    if (ahead > 0) lseek(fd_.Get(), -static_cast<off_t>(ahead), SEEK_CUR);
    lines_->reader.Discard();
}

// Loops until wanted bytes arrive or end of file, so a short count means the end was reached. On
// an error it returns -1 and sets readFailed_, after which ReadLine reports the end at once.
long FileHandle::ReadBlock(void* buffer, size_t wanted) {
    if (!fd_ || wanted == 0) return 0;
    DropReadBuffer();
    char* out = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < wanted) {
        ssize_t n = read(fd_.Get(), out + got, wanted - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            readFailed_ = true;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}

// At the end of text and on any failure the line becomes the single kEndOfTextMark. The line
// reader is made on the first call and keeps read-ahead until Discard, DropReadBuffer or Close.
bool FileHandle::ReadLine(std::string& line, size_t capacity) {
    if (!fd_ || readFailed_) {
        line.assign(1, kEndOfTextMark);
        return false;
    }
    if (!lines_) lines_ = std::make_unique<LineState>(fd_.Get());
    if (lines_->reader.ReadLine(line, capacity)) return true;
    if (lines_->reader.Failed()) readFailed_ = true;
    line.assign(1, kEndOfTextMark);
    return false;
}

std::string FileHandle::ReadLine(size_t capacity) {
    std::string line;
    ReadLine(line, capacity);
    return line;
}

// Dropping the read-ahead first makes the write land right after the data the caller has already
// consumed.
bool FileHandle::WriteBlock(const void* data, size_t count) {
    if (!fd_) return false;
    DropReadBuffer();
    if (WriteAll(fd_.Get(), data, count)) return true;
    lastError_ = errno;
    return false;
}

bool FileHandle::WriteNumber(uint64_t number, size_t width) {
    return WriteString(FormatRightAligned(number, width));
}

bool FileHandle::WriteNumberZeroPadded(uint32_t number, size_t width) {
    std::string field = FormatRightAligned(static_cast<uint64_t>(number), width);
    // Leading spaces of the right-aligned field become zeros: 42 in width 5 goes from "   42" to
    // "00042".
    for (char& c : field) {
        if (c != ' ') break;
        c = '0';
    }
    return WriteString(field);
}

bool FileHandle::WriteDecimal(uint32_t number) {
    return WriteString(FormatDecimal(number));
}

bool FileHandle::Sync() {
    if (!fd_) return false;
    if (fsync(fd_.Get()) == 0) return true;
    lastError_ = errno;
    return false;
}

// lastError_ is 0 when no failure has been recorded, which gives an empty text.
std::string FileHandle::LastErrorText() const {
    return lastError_ == 0 ? std::string() : SystemErrorText(lastError_);
}

std::string LastSystemErrorText() {
    return SystemErrorText(errno);
}

std::string SystemErrorText(int code) {
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);  // the GNU form: returns the text
}

int64_t FileHandle::Size() const {
    struct stat info;
    if (!fd_ || fstat(fd_.Get(), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

bool FileHandle::Truncate(uint64_t size) {
    return fd_ && ftruncate(fd_.Get(), static_cast<off_t>(size)) == 0;
}

// No seeking back is needed here, because the new position is set absolutely; the buffered bytes
// are simply thrown away.
bool FileHandle::SeekToEnd() {
    if (!fd_) return false;
    if (lines_) lines_->reader.Discard();
    return lseek(fd_.Get(), 0, SEEK_END) >= 0;
}

bool FileHandle::Rewind() {
    if (!fd_) return false;
    if (lines_) lines_->reader.Discard();
    return lseek(fd_.Get(), 0, SEEK_SET) == 0;
}

// ---- names ----

std::string PosixPath(std::string_view name) {
    // The exact spelling wins when it exists. Otherwise each missing component is replaced by a
    // case-insensitive match: "Lists/Friends.cfg" beside "lists/friends.cfg" first finds "lists"
    // in ".", then "friends.cfg" in "lists".
    std::string path = Slashes(name);
    if (path.empty() || PathExists(path)) return path;
    std::string resolved;
    size_t pos = 0;
    if (path[0] == '/') {
        resolved = "/";
        pos = 1;
    }
    bool lost = false;  // once a component is missing, the rest keep their spelling
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string component =
            path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        std::string found = component;
        // Empty components (from "//"), "." and ".." are kept as written.
        if (!component.empty() && component != "." && component != "..") {
            std::string candidate = resolved + component;
            if (!lost && !PathExists(candidate)) {
                // A relative path looks up its first component in the current directory.
                std::string dir = resolved.empty() ? "." : resolved;
                if (!FindNoCase(dir, component, found)) {
                    found = component;
                    lost = true;
                }
            }
        }
        resolved += found;
        if (slash == std::string::npos) break;
        resolved += '/';
        pos = slash + 1;
    }
    return resolved;
}

// Either separator ends the directory part: "a\\b.txt" and "a/b.txt" both give "b.txt".
std::string_view BaseName(std::string_view name) {
    size_t cut = name.find_last_of("/\\");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string DirectoryName(std::string_view name) {
    size_t cut = name.find_last_of("/\\");
    if (cut == std::string_view::npos) return ".";
    // At least one character is kept so that the root survives: "/x" gives "/", while "a/b" gives
    // "a".
    return std::string(name.substr(0, std::max<size_t>(cut, 1)));
}

// ---- opening ----

FileHandle FileOpenExisting(std::string_view name, bool readWrite) {
    // Directories are refused. With readWrite the write lock must also be taken, so a file another
    // writer holds does not open.
    UniqueFd fd(OpenPath(PosixPath(name), readWrite ? O_RDWR : O_RDONLY, 0));
    if (!fd) return FileHandle();
    struct stat info;
    if (fstat(fd.Get(), &info) != 0 || S_ISDIR(info.st_mode) ||
        (readWrite && !LockForWriting(fd.Get())))
        return FileHandle();
    return AdoptFileDescriptor(fd.Release());
}

FileHandle FileOpenRegular(std::string_view name, bool readWrite) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps a FIFO under
    // that name from blocking the open. The flag is cleared again once the file is known to be
    // regular.
    int flags = (readWrite ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW;
    UniqueFd fd(OpenPath(PosixPath(name), flags, 0));
    if (!fd) return FileHandle();
    struct stat info;
    if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileHandle();
    int status = fcntl(fd.Get(), F_GETFL);
    if (status < 0 || fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return FileHandle();
    if (readWrite && !LockForWriting(fd.Get())) return FileHandle();
    return AdoptFileDescriptor(fd.Release());
}

FileHandle FileCreateNewChecked(std::string_view name, bool& taken) {
    return FileCreateNewExact(PosixPath(name), taken);
}

// taken is set when the name already exists, and also when the new file's write lock cannot be
// taken.
FileHandle FileCreateNewExact(const std::string& path, bool& taken) {
    taken = false;
    UniqueFd fd(CreatePrivateFile(path.c_str(), O_RDWR));
    if (!fd) {
        taken = (errno == EEXIST);
        return FileHandle();
    }
    if (!LockForWriting(fd.Get())) {
        taken = true;
        return FileHandle();
    }
    return AdoptFileDescriptor(fd.Release());
}

FileHandle FileCreateNew(std::string_view name) {
    bool taken;
    return FileCreateNewChecked(name, taken);
}

// An existing file is opened for writing and positioned at its end. A new one is made only when
// nothing exists under the name.
FileHandle FileOpenAppend(std::string_view name) {
    FileHandle file = FileOpenExisting(name, true);
    if (file) {
        file.SeekToEnd();
        return file;
    }
    if (FileExists(name)) return FileHandle();  // held by another writer
    return FileCreateNew(name);
}

// ---- whole files ----

bool FileExists(std::string_view name) {
    // One trailing separator is removed so that "dir/" behaves like "dir", while "/" alone is
    // kept. stat follows links, so a dangling link counts as missing.
    if (!name.empty() && (name.back() == '\\' || name.back() == '/') && name.size() > 1)
        name.remove_suffix(1);
    struct stat info;
    return stat(PosixPath(name).c_str(), &info) == 0;
}

bool DirectoryExists(std::string_view name) {
    struct stat info;
    return stat(PosixPath(name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void FileDelete(std::string_view name) {
    unlink(PosixPath(name).c_str());
}

bool FileMove(std::string_view oldName, std::string_view newName) {
    return FileMoveExact(PosixPath(oldName), PosixPath(newName));
}

bool FileMoveExact(const std::string& oldPath, const std::string& newPath) {
    // RENAME_NOREPLACE fails when newPath already exists; FileReplace below overwrites instead.
    return renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0;
}

bool FileExistsExact(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool FileReplace(std::string_view oldName, std::string_view newName) {
    return rename(PosixPath(oldName).c_str(), PosixPath(newName).c_str()) == 0;
}

bool FileCopy(std::string_view source, std::string_view target) {
    std::string targetPath = PosixPath(target);
    // The target is created new; when the copy or the close fails, the partial target is removed.
    UniqueFd out(CreatePrivateFile(targetPath.c_str(), O_WRONLY));
    if (!out) return false;
    bool ok = CopyInto(PosixPath(source), out.Get());
    if (!out.Close()) ok = false;
    if (!ok) unlink(targetPath.c_str());
    return ok;
}

bool FileAppendCopy(std::string_view source, std::string_view target) {
    // On failure the target is left as it is, since it may have held content before the copy
    // began.
    UniqueFd out(OpenOrCreatePrivate(PosixPath(target), O_WRONLY | O_APPEND));
    if (!out) return false;
    bool ok = CopyInto(PosixPath(source), out.Get());
    if (!out.Close()) ok = false;
    return ok;
}

// A missing or unreadable file also gives 0.
uint64_t FileSize(std::string_view name) {
    struct stat info;
    if (stat(PosixPath(name).c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

bool MakeDirectory(std::string_view name) {
    // An existing entry of that name counts as success.
    return mkdir(PosixPath(name).c_str(), 0755) == 0 || errno == EEXIST;
}

bool MakePrivateDirectory(std::string_view name) {
    return mkdir(PosixPath(name).c_str(), 0700) == 0 || errno == EEXIST;
}

bool OthersMayRead(std::string_view name) {
    struct stat status {};
    // 0044 tests the group-read and other-read bits.
    return stat(PosixPath(name).c_str(), &status) == 0 && (status.st_mode & 0044) != 0;
}

// Syncing the directory makes creations and renames inside it durable.
bool SyncDirectory(std::string_view name) {
    UniqueFd directory(OpenPath(PosixPath(name), O_RDONLY | O_DIRECTORY, 0));
    return directory && fsync(directory.Get()) == 0;
}

bool SyncFileSystemOf(std::string_view name) {
    UniqueFd directory(OpenPath(PosixPath(name), O_RDONLY | O_DIRECTORY, 0));
    return directory && syncfs(directory.Get()) == 0;
}

bool IsRegularFile(std::string_view name) {
    struct stat info;
    return stat(PosixPath(name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The content is written to "name.new", synced and closed with errors checked, then renamed over
// name. A reader therefore sees either the old file or the new one whole.
bool ReplaceFileContent(std::string_view name, std::string_view content) {
    std::string temporary = std::string(name) + ".new";
    FileDelete(temporary);  // left by an interrupted save
    bool ok = false;
    {
        FileHandle file = FileCreateNew(temporary);
        ok = file && file.WriteString(content) && file.Sync() && file.CloseChecked();
    }
    if (ok) ok = FileReplace(temporary, name);
    if (!ok) {
        FileDelete(temporary);
        return false;
    }
    // A new name that may not survive a crash is no save.
    return SyncDirectory(DirectoryName(name));
}

bool IsPlainFile(std::string_view name) {
    struct stat info;
    return lstat(PosixPath(name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A write failure takes precedence over a read failure; readError is filled only for kRead.
CopyFault CopyToFile(ByteSource& source, FileHandle& out, size_t piece, std::string& readError) {
    LineReader reader(source, piece);
    bool written = true;
    bool read = reader.CopyRest([&](std::string_view block) {
        written = out.WriteString(block);
        return written;
    });
    if (!written) return CopyFault::kWrite;
    if (read) return CopyFault::kNone;
    readError = reader.ErrorReason();
    return CopyFault::kRead;
}

namespace {

// The handle is taken by value, so it closes on return. A last ReadBlock of 0 means end of file
// and success; -1 means failure.
bool ReadWhole(FileHandle file, std::string& content) {
    content.clear();
    if (!file) return false;
    char buffer[8192];
    long n;
    while ((n = file.ReadBlock(buffer, sizeof buffer)) > 0) content.append(buffer, n);
    return n == 0;
}

}  // namespace

bool ReadWholeFile(std::string_view name, std::string& content) {
    return ReadWhole(FileOpenExisting(name, false), content);
}

bool ReadWholeRegularFile(std::string_view name, std::string& content) {
    return ReadWhole(FileOpenRegular(name, false), content);
}

// ---- directory search ----

bool DirSearch::First(std::string_view pattern, bool directoriesOnly, bool includeHidden) {
    // The pattern is split at its last slash into a directory and a mask. Matching is
    // case-insensitive, and the entries are gathered at once and sorted by name; Next then moves
    // through that list.
    entries_.clear();
    position_ = 0;
    error_ = 0;
    std::string path = Slashes(pattern);
    size_t slash = path.rfind('/');
    std::string dirName =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string mask = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string dir = PosixPath(dirName);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        error_ = errno;
        return false;
    }
    for (;;) {
        // errno is cleared so that the null at the end of the directory (errno 0) can be told from
        // a read error.
        errno = 0;
        dirent* e = readdir(d);
        if (e == nullptr) {
            error_ = errno;  // 0 at the end of the directory
            break;
        }
        std::string entryName = e->d_name;
        if (entryName == "." || entryName == "..") continue;
        bool hidden = entryName[0] == '.';
        if (hidden && !includeHidden) continue;
        if (fnmatch(mask.c_str(), entryName.c_str(), FNM_CASEFOLD) != 0) continue;
        struct stat info;
        // stat follows links, so a link to a directory counts as one; entries that vanish between
        // readdir and stat are skipped. lstat then marks isRegular only for a regular file that is
        // not a link.
        if (stat((dir + "/" + entryName).c_str(), &info) != 0) continue;
        bool isDirectory = S_ISDIR(info.st_mode);
        struct stat own;
        bool isRegular = lstat((dir + "/" + entryName).c_str(), &own) == 0 && S_ISREG(own.st_mode);
        if (directoriesOnly && !isDirectory) continue;
        DirEntry entry;
        entry.name = entryName;
        entry.size = isDirectory ? 0 : static_cast<uint64_t>(info.st_size);
        entry.lastWrite = info.st_mtime;
        entry.creation = info.st_ctime;
        entry.isDirectory = isDirectory;
        entry.isHidden = hidden;
        entry.isRegular = isRegular;
        entries_.push_back(std::move(entry));
    }
    closedir(d);
    std::sort(entries_.begin(), entries_.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    // Also false when the directory was read but nothing matched; error_ is then 0.
    return !entries_.empty();
}

std::string DirSearch::ErrorText() const {
    return error_ == 0 ? std::string() : SystemErrorText(error_);
}

bool DirSearch::Next() {
    // After the last entry the position moves past the end, so a later Next returns false too.
    if (position_ + 1 >= entries_.size()) {
        position_ = entries_.size();
        return false;
    }
    ++position_;
    return true;
}

void DirSearch::Close() {
    entries_.clear();
    position_ = 0;
}

std::string GetProgramDirectory() {
    char buffer[4096];
    // readlink adds no terminator; the length it returns bounds the string.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

// In order: the program's directory, then "share/vorna" beside its parent (for /usr/bin,
// /usr/share/vorna), then the build-time share directory when it is not already listed.
std::vector<std::string> ProgramDataDirectories() {
    std::vector<std::string> directories;
    std::string program = GetProgramDirectory();
    if (!program.empty()) {
        directories.push_back(program);
        size_t slash = program.rfind('/');
        std::string parent = slash == std::string::npos ? "." : program.substr(0, slash);
        directories.push_back(parent + "/share/vorna");
    }
#ifdef VORNA_SHARE_DIR
    if (std::find(directories.begin(), directories.end(), VORNA_SHARE_DIR) == directories.end())
        directories.push_back(VORNA_SHARE_DIR);
#endif
    return directories;
}

}  // namespace vorna
