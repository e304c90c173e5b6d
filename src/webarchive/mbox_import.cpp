// The mbox import; see mbox_import.h. The originals of a batch are flushed to the disk
// together before the batch's index rows are committed, so the index never names an
// original a crash could lose. Originals a crash left unindexed are indexed first, so a
// second run after a crash skips them instead of keeping them twice.
#include "webarchive/mbox_import.h"

#include <ctime>

#include "archives/original_store.h"
#include "platform/files.h"
#include "webarchive/archive_refresh.h"
#include "webarchive/mbox_reader.h"

namespace vorna {

namespace {

// An existing directory is accepted as it is; otherwise it is made and then checked again, so a
// creation that reports success but leaves no directory still fails.
bool EnsureDirectory(const std::string& path) {
    return DirectoryExists(path) || (MakePrivateDirectory(path) && DirectoryExists(path));
}

// Holds one import run: the archive root, the list, that list's originals directory, the caller's
// report and error stream, and the index. Run is the only way in, and it opens the index itself.
class Import {
  public:
    Import(const std::string& root, const std::string& list, MboxImportReport& report,
           std::ostream& err)
        : root_(root),
          list_(list),
          originals_(OriginalsDirectory(root, list)),
          report_(report),
          err_(err) {}

    int Run(const std::string& mboxPath) {
        std::string problem;
        // Parents come before children (root, then root/list, then the originals), because each
        // folder is made inside the one before it.
        for (const std::string& folder : {root_, root_ + "/" + list_, originals_}) {
            if (!EnsureDirectory(folder)) return Fail("the folder " + folder + " cannot be made");
        }
        // The refresh runs before any message is read. This way HasMessageId in Take already sees
        // originals that an earlier interrupted run stored but never indexed.
        if (!index_.Open(originals_, problem) || !RefreshIndex(index_, originals_, problem))
            return Fail(problem);
        FileHandle mbox = FileOpenExisting(mboxPath, false);
        if (!mbox) return Fail("the mbox " + mboxPath + " cannot be opened");
        MboxReader reader(mbox);
        bool more = true;
        while (more) {
            // Each batch is its own index transaction. Every path out of a batch either ends in
            // Finish or rolls the transaction back.
            if (!index_.Begin()) return Fail("the index is busy or cannot be written");
            size_t inBatch = 0;
            // Only kept messages count towards kIndexBatch. Skipped and refused ones do not, so
            // one batch may read more than kIndexBatch messages.
            while (inBatch < kIndexBatch) {
                std::string message;
                std::string fromLine;
                bool tooLarge = false;
                MboxReader::Next next = reader.Read(message, fromLine, tooLarge);
                // The messages kept so far are still synced and committed before failing. A later
                // run then skips them by Message-ID. The result of Finish is dropped because the
                // run fails either way.
                if (next == MboxReader::Next::kReadError) {
                    (void)Finish(inBatch);
                    return Fail("the mbox " + mboxPath + " could not be read to its end (" +
                                LastSystemErrorText() + ")");
                }
                // The outer loop ends after this batch is finished. An empty last batch commits
                // without a sync, because Finish syncs only when kept > 0.
                if (next == MboxReader::Next::kEnd) {
                    more = false;
                    break;
                }
                uint64_t line = reader.MessageLine();
                // The reader has already consumed the whole oversized message, so the next read
                // starts at the following From_ line.
                if (tooLarge) {
                    Refuse(line, "larger than " + std::to_string(kMaxMessageBytes >> 20) + " MiB");
                    continue;
                }
                int result = Take(message, fromLine, line, problem);
                // The rollback removes this batch's index rows. Originals already stored in this
                // batch are not deleted here.
                if (result < 0) {
                    index_.Rollback();
                    return Fail(problem);
                }
                inBatch += static_cast<size_t>(result);
            }
            if (!Finish(inBatch)) return Fail("the originals or the index could not be saved");
        }
        return 0;
    }

  private:
    // Returns vornactl's failure code, so every error path can be a single `return Fail(...)`.
    int Fail(const std::string& problem) {
        err_ << "vornactl: " << problem << "\n";
        return 1;
    }
    void Refuse(uint64_t line, const std::string& why) {
        ++report_.refused;
        err_ << "vornactl: the message at line " << line << " is not imported: " << why << "\n";
    }

    // 1: kept, 0: skipped or refused, -1: failed (problem).
    int Take(const std::string& message, const std::string& fromLine, uint64_t line,
             std::string& problem) {
        // The decoder's own reason is what the error stream names for a refused message.
        DecodedMessage decoded;
        std::string unreadable;
        if (!DecodeMessage(message, decoded, unreadable)) {
            Refuse(line, unreadable);
            return 0;
        }
        // Duplicates are detected by Message-ID alone. This is what makes a repeated import add
        // nothing.
        if (index_.HasMessageId(decoded.messageId)) {
            ++report_.skipped;
            return 0;
        }
        // The time comes from the Date header first, then from the From_ line's date, and only
        // when both are missing from the clock. It picks the month folder the original is stored
        // under.
        int64_t when = static_cast<int64_t>(std::time(nullptr));
        if (decoded.hasDate) {
            when = decoded.date;
        } else if (std::optional<int64_t> date = FromLineDate(fromLine)) {
            when = *date;
        }
        std::string month = OriginalsMonth(when);
        uint32_t number = 0;
        if (!StoreOriginal(root_, list_, month, message, false, number, problem)) return -1;
        // The row belongs to the open transaction and becomes visible only at Commit in Finish.
        if (!index_.Add(month, number, decoded, when, problem)) return -1;
        ++report_.imported;
        return 1;
    }

    // The batch's originals to the disk, then its index rows.
    bool Finish(size_t kept) {
        // A batch that kept nothing has nothing new on the disk to sync, so it goes straight to
        // Commit.
        if (kept > 0 && !SyncFileSystemOf(originals_)) {
            index_.Rollback();
            return false;
        }
        // A failed commit is also rolled back, so the transaction does not stay open while Run
        // returns.
        if (!index_.Commit()) {
            index_.Rollback();
            return false;
        }
        return true;
    }

    std::string root_;
    std::string list_;
    std::string originals_;
    MboxImportReport& report_;
    std::ostream& err_;
    // Opened in Run; during a batch it holds the open transaction that Begin started.
    ArchiveIndex index_;
};

}  // namespace

int ImportMbox(const std::string& archiveRoot, const std::string& listName,
               const std::string& mboxPath, MboxImportReport& report, std::ostream& err) {
    // The list name becomes a path component (root/list) in Run, so it is checked before any path
    // is built from it.
    if (!IsPlainListName(listName)) {
        err << "vornactl: " << listName << " is no list name\n";
        return 1;
    }
    return Import(archiveRoot, listName, report, err).Run(mboxPath);
}

}  // namespace vorna
