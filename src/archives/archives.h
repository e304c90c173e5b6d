// Per-list archives for the rest of the daemon: the collecting file of each list with
// archiving on, its rollover into dated "YYYYMMDD.arc" files by the "archive checker",
// the INDEX listing and the GET copy. One process-wide archiver serves every list; its
// root is "archives" in the data directory (the current directory).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "archives/archive_files.h"
#include "archives/archiver.h"
#include "text/language.h"

namespace vorna {

// Module start: the "archive checker" task (a failed start is fatal). Module end: the
// task stops; periods still open stay on disk and continue at the next start.
void InitArchives();
void StopArchives();

// The global setting ArchiveDir, from the settings snapshot. Archive paths are formed from
// the fixed root "archives" (ArchiveDir is kept for the configuration tool's sake).
std::string ArchiveRoot();

// The archive of a list (see Archiver::Open); onRollover runs after each rollover with
// the new archive file (it asks for the list's digest).
ArchiveRecord* OpenArchive(std::string_view listName, uint32_t interval, uint8_t timeUnit,
                           RolloverHandler onRollover, const LogIdentity& identity);
// A reload's ArcInterval and ArcTimeUnit for an open archive (see Archiver::SetPeriod).
void SetArchivePeriod(ArchiveRecord* archive, uint32_t interval, uint8_t timeUnit);
// The record is finished by the next check; the caller's reference becomes null.
void CloseArchive(ArchiveRecord*& archive);
// Appends a distributed message to the list's collecting file; false (logged) if it failed.
bool ArchiveMessage(ArchiveRecord* archive, std::string_view messagePath);
// Keeps the message as it arrived for the web archive (original_store.h); false (logged)
// if it could not be kept.
bool KeepOriginalPost(std::string_view listName, std::string_view messagePath,
                      const LogIdentity& identity);
// Appends the newest archive file of this run, if any, to the file.
bool AppendLatestArchive(ArchiveRecord* archive, std::string_view target);

// "INDEX": the list's archive files into the reply, in the reply's language.
[[nodiscard]] bool WriteArchiveIndex(FileHandle& file, const LanguageHandle& language,
                                     std::string_view listName);
// "GET": one file of the list's archive into the reply. kNoSuchFile (nothing written) for a
// name that is not a plain file name of that directory, or a file that is not there;
// kTooLarge (nothing written) for a file of more than limit bytes.
[[nodiscard]] ArchiveCopy CopyArchiveFile(FileHandle& reply, std::string_view listName,
                                          std::string_view fileName, uint64_t limit);

// The process-wide archiver (tests run its check at will).
Archiver& ProgramArchiver();

}  // namespace vorna
