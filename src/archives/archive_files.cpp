// The INDEX listing and the GET copy; see archive_files.h.
#include "archives/archive_files.h"

#include <cstdio>
#include <string>

#include "platform/clock.h"

namespace vorna {

bool IsPlainArchiveName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == ':') return false;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool WriteArchiveIndexIn(std::string_view root, FileHandle& file, const LanguageHandle& language,
                         std::string_view listName) {
    bool ok = TextToFileA(language, file, "Archives.list.heading", listName);
    ok = file.WriteEol() && ok;
    ok = file.WriteEol() && ok;
    uint32_t count = 0;
    DirSearch search;
    if (IsPlainArchiveName(listName) &&
        search.First(std::string(root) + "/" + std::string(listName) + "/*", false, false)) {
        do {
            const DirEntry& entry = search.Entry();
            DateTime written = LocalDateTime(entry.lastWrite);
            char when[40];
            std::snprintf(when, sizeof when, "  %04u-%02u-%02u  %02u:%02u", written.year % 10000,
                          written.month % 100, written.day % 100, written.hour % 100,
                          written.minute % 100);
            ok = file.WriteString(when) && ok;
            ok = file.WriteNumber(entry.size, kIndexSizeWidth) && ok;
            ok = file.WriteString("      ") && ok;
            ok = file.WriteString(entry.name) && ok;
            ok = file.WriteEol() && ok;
            ++count;
        } while (search.Next());
    }
    ok = file.WriteEol() && ok;
    ok = TextToFileN(language, file, "Archives.list.count", count) && ok;
    ok = file.WriteEol() && ok;
    return ok;
}

ArchiveCopy CopyArchiveFileIn(std::string_view root, FileHandle& reply, std::string_view listName,
                              std::string_view fileName) {
    if (!IsPlainArchiveName(listName) || !IsPlainArchiveName(fileName))
        return ArchiveCopy::kNoSuchFile;
    std::string path =
        std::string(root) + "/" + std::string(listName) + "/" + std::string(fileName);
    if (!IsRegularFile(path)) return ArchiveCopy::kNoSuchFile;
    FileHandle in = FileOpenExisting(path, false);
    if (!in) return ArchiveCopy::kNoSuchFile;
    char buffer[kArchiveCopyBlock];
    for (;;) {
        long n = in.ReadBlock(buffer, sizeof buffer);
        if (n == 0) return ArchiveCopy::kCopied;
        if (n < 0 || !reply.WriteBlock(buffer, static_cast<size_t>(n))) return ArchiveCopy::kFailed;
    }
}

}  // namespace vorna
