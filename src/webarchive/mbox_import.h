// "vornactl archive import LIST MBOX": a list's history from another list manager, read
// from an mbox file (From_ lines, ">From " unquoted) into the list's originals by the
// month of each message's Date, and indexed. A message already kept (same Message-ID) is
// skipped, so an import can be run again.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace vorna {

struct MboxImportReport {
    uint64_t imported = 0;
    uint64_t skipped = 0;  // already in the archive
    uint64_t refused = 0;  // unreadable (each named on the error stream)
};

// Exit codes as vornactl's: 0 done, 1 failed.
int ImportMbox(const std::string& archiveRoot, const std::string& listName,
               const std::string& mboxPath, MboxImportReport& report, std::ostream& err);

}  // namespace vorna
