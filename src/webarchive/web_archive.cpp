// WebArchive over the originals folder and its index; see web_archive.h and
// archive_refresh.h.
#include "webarchive/web_archive.h"

#include <cctype>

#include "archives/original_store.h"
#include "platform/files.h"
#include "webarchive/archive_refresh.h"

namespace vorna {

namespace {

// The number of an original's file name "NNNNNN.eml"; 0 for any other name.
uint32_t NumberOfName(std::string_view name) {
    // A name no longer than the extension, or not ending in it, is no original.
    std::string_view extension = kOriginalExtension;
    if (name.size() <= extension.size() || name.substr(name.size() - extension.size()) != extension)
        return 0;
    std::string_view digits = name.substr(0, name.size() - extension.size());
    // Six to nine digits are allowed, and nine at most keeps the number within uint32_t
    // (999,999,999 < 4,294,967,295). Example: "000042" before the extension gives 42, while all
    // zeros gives 0 and counts as no original.
    if (digits.size() < 6 || digits.size() > 9) return 0;
    uint32_t number = 0;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    return number;
}

// One original on disk that the index lacks; kept is the file's last-write time, passed to the
// index as when it was kept.
struct Original {
    std::string month;
    uint32_t number;
    int64_t kept;
};

// Indexes the originals in batches; false when the index cannot take them.
bool IndexOriginals(ArchiveIndex& index, const std::string& originalsDirectory,
                    const std::vector<Original>& originals, std::string& problem) {
    // Each batch of kIndexBatch originals is one transaction. A failure rolls back only the
    // current batch, and batches already committed stay indexed.
    for (size_t start = 0; start < originals.size(); start += kIndexBatch) {
        if (!index.Begin()) {
            problem = "the index is busy or cannot be written";
            return false;
        }
        size_t end = std::min(originals.size(), start + kIndexBatch);
        for (size_t i = start; i < end; ++i) {
            const Original& original = originals[i];
            std::string content;
            std::string path =
                OriginalPathIn(originalsDirectory + "/" + original.month, original.number);
            DecodedMessage message;
            std::string unreadable;
            // An unreadable file stays out of the index, so NumbersOf does not list it and the
            // next refresh finds it missing again.
            if (!ReadOriginal(path, content)) {
                continue;  // gone, or not readable now: tried again at a later refresh
            }
            // Mail GMime cannot read at all is indexed by its place, so it is not read again.
            (void)DecodeMessage(content, message, unreadable);
            // Add sets problem itself; the open transaction is undone so that no half batch stays.
            if (!index.Add(original.month, original.number, message, original.kept, problem)) {
                index.Rollback();
                return false;
            }
        }
        // A commit that fails is rolled back too, leaving the index as it was after the last good
        // batch.
        if (!index.Commit()) {
            index.Rollback();
            problem = "the index cannot be written";
            return false;
        }
    }
    return true;
}

// The only WebArchive here: an originals directory and its index. Listings, feed and search come
// from the index, while Message and Part read the original file itself.
class ListWebArchive : public WebArchive {
  public:
    explicit ListWebArchive(std::string directory) : directory_(std::move(directory)) {}

    // The index is opened from the originals directory it describes.
    bool Open(std::string& problem) { return index_.Open(directory_, problem); }

    bool Refresh(std::string& problem) override {
        return RefreshIndex(index_, directory_, problem);
    }
    std::vector<MonthCount> Months() override { return index_.Months(); }
    // A month name is checked before it reaches the index; any other text gives an empty list.
    std::vector<ArchivedSummary> MonthByDate(std::string_view month) override {
        return IsMonthName(month) ? index_.MonthByDate(month) : std::vector<ArchivedSummary>{};
    }
    // The index supplies the month's rows with their reply fields and thread keys, and
    // OrderThreads orders them in memory.
    std::vector<ArchivedSummary> MonthByThread(std::string_view month) override {
        return IsMonthName(month) ? OrderThreads(index_.MonthRows(month))
                                  : std::vector<ArchivedSummary>{};
    }
    std::optional<MessageView> Message(std::string_view month, uint32_t number) override {
        std::string content;
        if (!Read(month, number, content)) return std::nullopt;
        DecodedMessage message;
        // A message that fails to decode still shows, with whatever fields were filled and the
        // index's summary when there is one.
        std::string problem;
        (void)DecodeMessage(content, message, problem);
        MessageView view;
        std::optional<ArchivedSummary> summary = index_.Summary(month, number);
        if (summary) {
            view.summary = std::move(*summary);
        } else {
            // Without an index row, the summary comes from the message itself. A message with no
            // Date then shows date 0, not the time it was kept.
            view.summary.month = std::string(month);
            view.summary.number = number;
            view.summary.messageId = message.messageId;
            view.summary.subject = message.subject;
            view.summary.fromName = message.fromName;
            view.summary.fromAddress = message.fromAddress;
            view.summary.date = message.date;
        }
        view.headers = std::move(message.headers);
        view.inReplyTo = std::move(message.inReplyTo);
        view.textParts = std::move(message.textParts);
        view.attachments = std::move(message.attachments);
        return view;
    }
    std::optional<Attachment> Part(std::string_view month, uint32_t number,
                                   uint32_t index) override {
        std::string content;
        if (!Read(month, number, content)) return std::nullopt;
        return DecodeAttachment(content, index);
    }
    std::vector<ArchivedSummary> Latest(size_t count) override { return index_.Latest(count); }
    SearchHits Search(std::string_view query, size_t offset, size_t limit) override {
        return index_.Search(query, offset, limit);
    }

  private:
    // The month-name check and a nonzero number keep the path inside a month folder of this list;
    // 0 never names an original, as NumberOfName shows.
    bool Read(std::string_view month, uint32_t number, std::string& content) {
        if (!IsMonthName(month) || number == 0) return false;
        return ReadOriginal(OriginalPathIn(directory_ + "/" + std::string(month), number), content);
    }

    std::string directory_;
    ArchiveIndex index_;
};

}  // namespace

// Seven bytes with '-' at index 4 and digits elsewhere, the month part from 01 to 12. A month part
// of 00 or 13 fails.
bool IsMonthName(std::string_view month) {
    if (month.size() != 7 || month[4] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6})
        if (!std::isdigit(static_cast<unsigned char>(month[i]))) return false;
    int number = (month[5] - '0') * 10 + (month[6] - '0');
    return number >= 1 && number <= 12;
}

// The set has length 3 so that NUL is among the refused bytes; read as a C string it would stop
// before it. With "." and ".." also refused, the name is a single path component.
bool IsPlainListName(std::string_view listName) {
    return !listName.empty() && listName != "." && listName != ".." &&
           listName.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// content is cleared first so that a failure never leaves an earlier message in it.
bool ReadOriginal(const std::string& path, std::string& content) {
    content.clear();
    // Never through a link, never a device or a FIFO: only the original itself.
    FileHandle file = FileOpenRegular(path, false);
    if (!file) return false;
    char buffer[65536];
    // A file past kMaxMessageBytes is cut there without error, since each read asks only for what
    // is left. A read error, though, returns false with a partial content.
    while (content.size() < kMaxMessageBytes) {
        long got =
            file.ReadBlock(buffer, std::min(sizeof buffer, kMaxMessageBytes - content.size()));
        if (got < 0) return false;
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// For each month folder, the files whose numbers the index lacks are indexed, and then the
// folder's last-write time is stored as its stamp.
bool RefreshIndex(ArchiveIndex& index, const std::string& originalsDirectory,
                  std::string& problem) {
    DirSearch months;
    // First failing without Failed means an empty folder: nothing to index, and success.
    if (!months.First(originalsDirectory + "/*", true, false)) {
        if (months.Failed()) {
            problem =
                "the folder " + originalsDirectory + " cannot be read (" + months.ErrorText() + ")";
            return false;
        }
        return true;  // no month yet
    }
    do {
        const DirEntry& entry = months.Entry();
        // Other entries are passed over; continue in this do-while goes on to months.Next().
        if (!IsMonthName(entry.name)) continue;
        std::string monthDirectory = originalsDirectory + "/" + entry.name;
        int64_t stamp = static_cast<int64_t>(entry.lastWrite);
        // Unchanged since the last look, and no next number kept within its second.
        if (index.MonthStamp(entry.name) == stamp &&
            !FileExistsExact(OriginalPathIn(monthDirectory, index.HighestNumber(entry.name) + 1)))
            continue;
        // Only numbers the index lacks are read, so a refresh decodes just the new originals.
        std::set<uint32_t> indexed = index.NumbersOf(entry.name);
        std::vector<Original> missing;
        DirSearch files;
        // Failed is checked even when nothing was found, which tells an unreadable folder from an
        // empty one.
        bool any = files.First(monthDirectory + "/*" + kOriginalExtension, false, false);
        if (files.Failed()) {
            problem =
                "the folder " + monthDirectory + " cannot be read (" + files.ErrorText() + ")";
            return false;
        }
        for (; any; any = files.Next()) {
            uint32_t number = NumberOfName(files.Entry().name);
            // Names that give no number and entries that are not regular files are ignored.
            if (number != 0 && files.Entry().isRegular && indexed.count(number) == 0)
                missing.push_back(
                    {entry.name, number, static_cast<int64_t>(files.Entry().lastWrite)});
        }
        // On failure the stamp is not stored, so the next refresh looks at this month again.
        if (!IndexOriginals(index, originalsDirectory, missing, problem)) return false;
        if (!index.SetMonthStamp(entry.name, stamp)) {
            problem = "the index cannot be written";
            return false;
        }
    } while (months.Next());
    return true;
}

std::unique_ptr<WebArchive> WebArchive::Open(const std::string& archiveRoot,
                                             const std::string& listName, std::string& problem) {
    // The list name is checked before it is joined into a path, so no name can reach another
    // folder.
    if (!IsPlainListName(listName)) {
        problem = "no list is called so";
        return nullptr;
    }
    std::string directory = OriginalsDirectory(archiveRoot, listName);
    // The index may be created, but never the originals directory: a list without one gets no
    // archive.
    if (!DirectoryExists(directory)) {
        problem = "the list " + listName + " keeps no originals (" + directory + ")";
        return nullptr;
    }
    auto archive = std::make_unique<ListWebArchive>(directory);
    if (!archive->Open(problem)) return nullptr;
    return archive;
}

}  // namespace vorna
