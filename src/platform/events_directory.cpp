// The events directory and the files in it; see events_directory.h. The directory is
// opened with O_NOFOLLOW and every file in it through openat on that descriptor, so a
// symbolic link planted anywhere below the checked parent is never followed.
#include "platform/events_directory.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/events_directory_internal.h"
#include "platform/files.h"

namespace vorna {

namespace {

// Shows the permission bits, including set-id and sticky, as four octal digits: mode 040775 gives
// "0775". Eight bytes hold the four digits and the terminator.
std::string Mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the object is not ours to use, or empty when it is.
std::string Ownership(const struct stat& info) {
    // The owner must be the effective user, not the real one. Any group or other write bit then
    // refuses: 0755 passes, but 0775 or 0757 is refused.
    if (info.st_uid != geteuid())
        return "belongs to user " + std::to_string(info.st_uid) + ", not to this user (" +
               std::to_string(geteuid()) + ")";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "can be written by other users (mode " + Mode(info.st_mode) + ")";
    return "";
}

}  // namespace

// An empty VORNA_EVENTS counts as unset, and XDG_RUNTIME_DIR is used only when it is absolute.
// When even getcwd fails, the result is the relative "events".
std::string EventsDirectory() {
    const char* configured = std::getenv("VORNA_EVENTS");
    if (configured != nullptr && *configured != '\0') return configured;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/vorna";
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) != nullptr) return std::string(here) + "/events";
    return "events";
}

namespace {

// An empty data directory puts the record in the current directory, and no second slash is added:
// "/srv/data/" gives "/srv/data/vorna.events".
std::string RecordPath(const std::string& dataDirectory) {
    if (dataDirectory.empty()) return kEventsRecordFile;
    return dataDirectory + (dataDirectory.back() == '/' ? "" : "/") + kEventsRecordFile;
}

}  // namespace

// A relative events path is made absolute against the current directory now, so a process started
// elsewhere that adopts the record still reaches the same place. The record is written whole
// through ReplaceFileContent.
bool RecordEventsDirectory(const std::string& dataDirectory) {
    std::string path = EventsDirectory();
    if (path.empty() || path[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr) return false;
        path = std::string(here) + "/" + path;
    }
    return ReplaceFileContent(RecordPath(dataDirectory), path + "\n");
}

bool AdoptRecordedEventsDirectory(const std::string& dataDirectory) {
    // An explicit VORNA_EVENTS always wins over the record.
    const char* configured = std::getenv("VORNA_EVENTS");
    if (configured != nullptr && *configured != '\0') return false;
    std::string text;
    if (!ReadWholeFile(RecordPath(dataDirectory), text)) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Only a plain absolute path: the record is a hint, never a way to name anything else.
    if (text.empty() || text[0] != '/' || text.size() >= PATH_MAX ||
        text.find_first_of(std::string_view("\0\n", 2)) != std::string::npos)
        return false;
    // Overwrites the variable, so every later EventsDirectory call in this process returns the
    // recorded path.
    return setenv("VORNA_EVENTS", text.c_str(), 1) == 0;
}

// The path is split into parent and leaf so that the leaf alone is opened through openat with
// O_NOFOLLOW. For "/tmp/x/vorna/" the trimmed path is "/tmp/x/vorna", the parent "/tmp/x" and the
// leaf "vorna"; "/vorna" has parent "/", and "events" has parent ".".
UniqueFd OpenEventsDirectory(bool create, std::string& problem) {
    problem.clear();
    std::string path = EventsDirectory();
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : trimmed.substr(0, slash);
    std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    // Only the path "/" leaves an empty leaf (the slash is at 0, so substr(1) is empty); "." then
    // opens the root through its parent "/".
    if (leaf.empty()) leaf = ".";
    std::string what = "the events directory " + path;
    UniqueFd up(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) {
        problem = what + " cannot be reached: " + std::strerror(errno);
        return {};
    }
    // EEXIST is accepted here; whatever already has that name is examined by the open and the
    // checks below.
    if (create && mkdirat(up.Get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = what + " cannot be created: " + std::strerror(errno);
        return {};
    }
    UniqueFd dir(openat(up.Get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        int error = errno;
        struct stat info;
        // A missing directory without create returns with problem empty, which callers read as
        // absent rather than refused.
        if (error == ENOENT && !create) return {};
        // The open alone does not say why it failed, so the entry is examined without following
        // links to tell a planted symbolic link from other failures.
        if (fstatat(up.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            problem = what + " is a symbolic link";
        else if (error == ENOTDIR)
            problem = what + " is not a directory";
        else
            problem = what + " cannot be opened: " + std::strerror(error);
        return {};
    }
    struct stat info;
    // Ownership is checked on the opened descriptor, so the object judged is exactly the one
    // returned and not whatever the name points to later.
    if (fstat(dir.Get(), &info) != 0) {
        problem = what + " cannot be examined: " + std::strerror(errno);
        return {};
    }
    std::string refusal = Ownership(info);
    if (!refusal.empty()) {
        problem = what + " " + refusal;
        return {};
    }
    return dir;
}

bool CheckEventsDirectory(bool create, std::string& problem) {
    UniqueFd dir = OpenEventsDirectory(create, problem);
    // Passes when the directory opened, or when it is missing with create unset (problem empty);
    // the descriptor itself is closed on return.
    return dir || (problem.empty() && !create);
}

bool CheckEventsFile(int fd, const std::string& name, EventsFileKind kind, std::string& problem) {
    std::string what = "the file " + EventsDirectory() + "/" + name;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        problem = what + " cannot be examined: " + std::strerror(errno);
        return false;
    }
    // Any kind other than the one asked for is refused, so a directory or device where a FIFO
    // belongs fails the same way as a regular file there.
    bool rightKind = kind == EventsFileKind::kFifo ? S_ISFIFO(info.st_mode) : S_ISREG(info.st_mode);
    if (!rightKind) {
        problem =
            what + (kind == EventsFileKind::kFifo ? " is not a FIFO" : " is not a regular file");
        return false;
    }
    std::string refusal = Ownership(info);
    if (!refusal.empty()) {
        problem = what + " " + refusal;
        return false;
    }
    return true;
}

UniqueFd OpenEventsFile(int directory, const std::string& name, int flags, bool create,
                        EventsFileKind kind, std::string& problem) {
    problem.clear();
    // O_NOFOLLOW makes a symbolic link in the last component fail with ELOOP, which the message
    // below reports.
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (create && kind == EventsFileKind::kRegular) {
        // O_EXCL never reuses an existing object, so a file made here is returned without the
        // checks below: this call created it with mode 0600.
        UniqueFd made(openat(directory, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
        if (made) return made;
        // EEXIST means the name is already taken; it falls through to opening and checking the
        // existing object.
        if (errno != EEXIST) {
            problem = "the file " + EventsDirectory() + "/" + name +
                      " cannot be created: " + std::strerror(errno);
            return {};
        }
    }
    // Not O_NONBLOCK for a FIFO opened to write: that open waits for a reader on purpose.
    // A planted FIFO where a regular file belongs must not make the open wait, though.
    int extra = kind == EventsFileKind::kRegular ? O_NONBLOCK : 0;
    UniqueFd fd(openat(directory, name.c_str(), flags | extra));
    if (!fd) {
        int error = errno;
        if (error == ENOENT) return {};  // missing: no fault of its own, errno tells
        problem = "the file " + EventsDirectory() + "/" + name +
                  (error == ELOOP ? std::string(" is a symbolic link")
                                  : " cannot be opened: " + std::string(std::strerror(error)));
        // The open's error is set back into errno after the message is built, so callers can still
        // read why the open failed.
        errno = error;
        return {};
    }
    if (!CheckEventsFile(fd.Get(), name, kind, problem)) return {};
    // The non-blocking flag served only the open; clearing it gives callers a descriptor with
    // ordinary blocking reads and writes.
    if (extra != 0) (void)fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace vorna
