// The full originals of archived posts, kept for the web archive beside the reduced period
// files (which stay for INDEX, GET and digests): one file per post, by month of arrival,
// "<root>/<list>/web/YYYY-MM/NNNNNN.eml" numbered from 1 within the month. The file is
// written under a temporary name, flushed and renamed, its folder flushed, so a reader
// never sees half a message and a crash never leaves a number used twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace vorna {

inline constexpr const char* kOriginalsFolderName = "web";
inline constexpr const char* kOriginalExtension = ".eml";

// "<root>/<list>/web": where a list's originals and its web index live.
std::string OriginalsDirectory(std::string_view archiveRoot, std::string_view listName);

// Keeps a copy of the message file as it was taken, under the month of `when` (local time,
// seconds since the epoch). False, with a log line, when it could not be kept; the post
// goes out all the same.
bool KeepOriginal(std::string_view archiveRoot, std::string_view listName,
                  std::string_view messagePath, int64_t when, const LogIdentity& identity);

// "YYYY-MM" of the moment in local time: the month folder an original goes into.
std::string OriginalsMonth(int64_t when);
// "<month folder>/NNNNNN.eml".
std::string OriginalPathIn(std::string_view monthDirectory, uint32_t number);
// Keeps the content as the next original of the month (folders made as needed); number
// receives its number. Without flush, the caller makes the files durable itself (one
// SyncFileSystemOf for a batch of many, as an import does).
bool StoreOriginal(std::string_view archiveRoot, std::string_view listName,
                   const std::string& month, std::string_view content, bool flush, uint32_t& number,
                   std::string& problem);

}  // namespace vorna
