// The INDEX listing and the GET copy; see archive_files.h.
#include "archives/archive_files.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/clock.h"

namespace vorna {

// Answers the INDEX and GET mail commands for one list's archive directory. Both build paths as
// root/listName (and /fileName) only after IsPlainArchiveName has passed each name, so neither can
// reach outside that directory. WriteArchiveIndexIn writes a heading, one line per directory entry
// and a count through the language texts. CopyArchiveFileIn copies one regular file into the reply
// in blocks, bounded by its size when opened and by the caller's limit.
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
    // Each write comes before "&& ok" so that a failed write never skips the later ones; ok only
    // records that some write failed.
    ok = file.WriteEol() && ok;
    ok = file.WriteEol() && ok;
    uint32_t count = 0;
    DirSearch search;
    if (IsPlainArchiveName(listName) &&
        search.First(std::string(root) + "/" + std::string(listName) + "/*", false, false)) {
        do {
            const DirEntry& entry = search.Entry();
            DateTime written = LocalDateTime(entry.lastWrite);
            // The modulo on each field caps its digits, so the line is at most 19 characters and
            // always fits in when.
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
                              std::string_view fileName, uint64_t limit) {
    if (!IsPlainArchiveName(listName) || !IsPlainArchiveName(fileName))
        return ArchiveCopy::kNoSuchFile;
    std::string path =
        std::string(root) + "/" + std::string(listName) + "/" + std::string(fileName);
    if (!IsRegularFile(path)) return ArchiveCopy::kNoSuchFile;
    FileHandle in = FileOpenExisting(path, false);
    if (!in) return ArchiveCopy::kNoSuchFile;
    int64_t size = in.Size();
    if (size < 0) return ArchiveCopy::kFailed;
    if (static_cast<uint64_t>(size) > limit) return ArchiveCopy::kTooLarge;
    // Copying stops after the size read here, so bytes appended while copying stay out and the
    // limit checked above still holds.
    uint64_t left = static_cast<uint64_t>(size);
    char buffer[kArchiveCopyBlock];
    while (left > 0) {
        long n = in.ReadBlock(buffer, static_cast<size_t>(std::min<uint64_t>(left, sizeof buffer)));
        if (n == 0) break;  // cut short meanwhile: what is there is the file
        if (n < 0 || !reply.WriteBlock(buffer, static_cast<size_t>(n))) return ArchiveCopy::kFailed;
        left -= static_cast<uint64_t>(n);
    }
    return ArchiveCopy::kCopied;
}

}  // namespace vorna
