// "vornactl archive import LIST MBOX", run in the data directory: the list must be in the
// store there (VORNA.TNI, else VORNA.INI). The daemon is not told: the web server's
// refresh finds what was imported.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vorna {

bool IsArchiveCommand(const std::string& word);

// args[0] is "archive". Exit codes: 0 done, 1 refused or failed, 2 wrong use.
int RunArchiveCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

const char* ArchiveCommandUsage();

}  // namespace vorna
