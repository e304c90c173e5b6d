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

}  // namespace vorna
