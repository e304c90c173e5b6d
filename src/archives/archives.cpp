// Archives. The archive files and the archive checker join here; for now the module
// keeps its root setting.
#include "archives/archives.h"

#include "settings/global_settings.h"

namespace vorna {

std::string ArchiveRoot() {
    return CurrentSettings()->archiveDir;
}

}  // namespace vorna

namespace vorna {

void ArchiveMessage(ArchiveRecord* archive, std::string_view messagePath) {
    // The collecting file joins with the archive files; nothing is archived before.
    (void)archive;
    (void)messagePath;
}

}  // namespace vorna

namespace vorna {

ArchiveRecord* OpenArchive(std::string_view listName, uint32_t interval, uint8_t timeUnit,
                           std::function<void()> onRollover, const LogIdentity& identity) {
    (void)listName;
    (void)interval;
    (void)timeUnit;
    (void)onRollover;
    (void)identity;
    return nullptr;
}

void CloseArchive(ArchiveRecord*& archive) {
    archive = nullptr;
}

void WriteArchiveIndex(FileHandle& file, const LanguageHandle& language,
                       std::string_view listName) {
    (void)file;
    (void)language;
    (void)listName;
}

}  // namespace vorna
