// What members see of a list's archive directory by mail: the listing of "INDEX" and the
// copy of one file for "GET", which never leaves the list's archive directory.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/files.h"
#include "text/language.h"

namespace vorna {

inline constexpr size_t kArchiveCopyBlock = 2049;
inline constexpr size_t kIndexSizeWidth = 12;

// A name of a file in one directory: not empty, not "." or "..", no "/", "\", ":" (a drive)
// and no control characters. Anything else could reach outside the list's archive.
bool IsPlainArchiveName(std::string_view name);

// The listing: the heading, one line per entry of the list's archive directory (date and
// time of the last write, size right-aligned in 12 characters, name), then the count.
// False when a write to the file failed.
[[nodiscard]] bool WriteArchiveIndexIn(std::string_view root, FileHandle& file,
                                       const LanguageHandle& language, std::string_view listName);

enum class ArchiveCopy {
    kCopied,      // the whole file is in the reply
    kNoSuchFile,  // refused name, missing, or not a regular file: nothing written
    kFailed,      // a read or write failed part way; the reply holds part of the file
    kTooLarge,    // larger than the reply may still take: nothing written
};

inline constexpr uint64_t kNoCopyLimit = std::numeric_limits<uint64_t>::max();

// Copies the named file of the list's archive directory, unchanged, into the reply: the
// file as large as it was when opened (a collecting file may grow meanwhile), when that is
// at most limit bytes.
[[nodiscard]] ArchiveCopy CopyArchiveFileIn(std::string_view root, FileHandle& reply,
                                            std::string_view listName, std::string_view fileName,
                                            uint64_t limit = kNoCopyLimit);

}  // namespace vorna
