// The process-wide archiver behind the operations of archives.h.
#include "archives/archives.h"

#include "delivery/delivery_queue.h"
#include "settings/global_settings.h"

namespace vorna {

// Made on first call with default options, so the root is "archives" and the clock is the date
// clock; it is never deleted, so its destructor never stops the checker.
Archiver& ProgramArchiver() {
    static Archiver* archiver = new Archiver;  // outlives every task that uses it
    return *archiver;
}

void InitArchives() {
    // A digest's owed record is deleted by the delivery queue once it holds the digest.
    AllowClaimedSources(ProgramArchiver().Root(), kOwedExtension);
    // StartChecker returns true when the task already runs, so calling this twice is not fatal.
    if (!ProgramArchiver().StartChecker())
        FatalError("The archive checker cannot start; no archive period would end");
}

void StopArchives() {
    ProgramArchiver().StopChecker();
}

// Only the setting is read here; every archive path comes from ProgramArchiver().Root() instead.
std::string ArchiveRoot() {
    return CurrentSettings()->archiveDir;
}

ArchiveRecord* OpenArchive(std::string_view listName, uint32_t interval, uint8_t timeUnit,
                           RolloverHandler onRollover, const LogIdentity& identity) {
    return ProgramArchiver().Open(listName, interval, timeUnit, std::move(onRollover), identity);
}

void SetArchivePeriod(ArchiveRecord* archive, uint32_t interval, uint8_t timeUnit) {
    ProgramArchiver().SetPeriod(archive, interval, timeUnit);
}

// The record is not freed here: the rollover at the next check archives what was collected and
// then deletes it.
void CloseArchive(ArchiveRecord*& archive) {
    ProgramArchiver().Close(archive);
}

bool ArchiveMessage(ArchiveRecord* archive, std::string_view messagePath) {
    return ProgramArchiver().ArchiveMessage(archive, messagePath);
}

bool KeepOriginalPost(std::string_view listName, std::string_view messagePath,
                      const LogIdentity& identity) {
    return ProgramArchiver().KeepOriginal(listName, messagePath, identity);
}

bool AppendLatestArchive(ArchiveRecord* archive, std::string_view target) {
    return ProgramArchiver().AppendLatestArchive(archive, target);
}

// The archiver's own root is passed, so INDEX and GET read the directories that rollovers write.
bool WriteArchiveIndex(FileHandle& file, const LanguageHandle& language,
                       std::string_view listName) {
    return WriteArchiveIndexIn(ProgramArchiver().Root(), file, language, listName);
}

ArchiveCopy CopyArchiveFile(FileHandle& reply, std::string_view listName, std::string_view fileName,
                            uint64_t limit) {
    return CopyArchiveFileIn(ProgramArchiver().Root(), reply, listName, fileName, limit);
}

}  // namespace vorna
