// "vornactl archive import"; see archive_command.h.
#include "webarchive/archive_command.h"

#include <optional>

#include "archives/archiver.h"
#include "config/config_store.h"
#include "platform/conversions.h"
#include "platform/files.h"
#include "webarchive/mbox_import.h"

namespace vorna {

namespace {

// A name from the store that StoredListName never returns; it is compared exactly, before the
// case-blind match.
constexpr const char* kSystem = "$SYS";

// The list's name as the store spells it (without regard to case).
std::optional<std::string> StoredListName(const std::string& name, std::ostream& err) {
    // VORNA.TNI is used whenever it exists in the current directory, and VORNA.INI only otherwise;
    // the same flag goes to ConfigOpenReadOnly.
    bool text = FileExists("VORNA.TNI");
    std::string storeName = text ? "VORNA.TNI" : "VORNA.INI";
    ConfigHandle store = ConfigOpenReadOnly(storeName, text);
    if (!store) {
        // Tells a store that is present but cannot be opened apart from one that is missing.
        err << "vornactl: " << storeName
            << (FileExists(storeName) ? " cannot be read" : " not found here") << "\n";
        return std::nullopt;
    }
    std::optional<std::string> found;
    NameListCursor cursor = NameListOpen(store, "", "");
    for (std::string stored = NameListNext(cursor); !stored.empty(); stored = NameListNext(cursor))
        if (stored != kSystem && EqualsNoCase(stored, name)) found = stored;
    NameListClose(cursor);
    (void)ConfigClose(store);
    if (!found) err << "vornactl: no list " << name << " in " << storeName << "\n";
    return found;
}

}  // namespace

bool IsArchiveCommand(const std::string& word) {
    return word == "archive";
}

const char* ArchiveCommandUsage() {
    return "  vornactl archive import LIST MBOX     a list's history from an mbox into its web\n"
           "                                        archive; messages kept already (same\n"
           "                                        Message-ID) are skipped\n";
}

int RunArchiveCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Exactly four words, as in "archive import news old.mbox"; anything else prints the usage and
    // exits with 2.
    if (args.size() != 4 || args[1] != "import") {
        err << "vornactl: wrong arguments for archive\nUsage:\n" << ArchiveCommandUsage();
        return 2;
    }
    std::optional<std::string> list = StoredListName(args[2], err);
    if (!list) return 1;
    MboxImportReport report;
    int code = ImportMbox(ArchiveOptions().root, *list, args[3], report, err);
    // The counts are printed whatever code ImportMbox returned, so a failed import still shows
    // what the report holds.
    out << report.imported << " imported, " << report.skipped << " already kept, " << report.refused
        << " refused\n";
    return code;
}

}  // namespace vorna
