// Shared by WebArchive and the mbox import: reading an original and bringing a list's
// index up to date with its originals folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webarchive/archive_index.h"

namespace vorna {

// Messages indexed in one transaction.
inline constexpr size_t kIndexBatch = 500;

// "YYYY-MM" and nothing else (no path can be made of it).
bool IsMonthName(std::string_view month);
// A list name that names one folder: not empty, no "/", "\", NUL, and not "." or "..".
bool IsPlainListName(std::string_view listName);

// The original file, at most kMaxMessageBytes of it; false when it cannot be read.
bool ReadOriginal(const std::string& path, std::string& content);

// Indexes the originals of every month folder not indexed yet; a folder unchanged since
// the last refresh costs one look at its next number.
bool RefreshIndex(ArchiveIndex& index, const std::string& originalsDirectory, std::string& problem);

}  // namespace vorna
