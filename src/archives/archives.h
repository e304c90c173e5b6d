// Per-list archives: the collecting file, its rollover into dated archive files and the
// archive index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "text/language.h"

namespace vorna {

// The global setting ArchiveDir, from the settings snapshot.
std::string ArchiveRoot();

}  // namespace vorna

namespace vorna {

class ArchiveRecord;
class FileHandle;
struct LogIdentity;

// The archive of a list: its collecting file, rolled over every interval (unit 0 days);
// onRollover runs after each rollover (it asks for the list's digest). Nothing while
// archives are absent.
ArchiveRecord* OpenArchive(std::string_view listName, uint32_t interval, uint8_t timeUnit,
                           std::function<void()> onRollover, const LogIdentity& identity);
void CloseArchive(ArchiveRecord*& archive);
// The list of a list's archive files, for "INDEX".
void WriteArchiveIndex(FileHandle& file, const LanguageHandle& language, std::string_view listName);

// Appends an accepted message to the list's collecting file.
void ArchiveMessage(ArchiveRecord* archive, std::string_view messagePath);

}  // namespace vorna
