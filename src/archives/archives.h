// Per-list archives: the collecting file, its rollover into dated archive files and the
// archive index.
#pragma once

#include <string>
#include <string_view>

namespace vorna {

// Records the global setting ArchiveDir.
void SetArchiveRoot(std::string_view directory);
std::string ArchiveRoot();

}  // namespace vorna

namespace vorna {

class ArchiveRecord;

// Appends an accepted message to the list's collecting file.
void ArchiveMessage(ArchiveRecord* archive, std::string_view messagePath);

}  // namespace vorna
