// The daemon's command line: words made only of the letters "T" and "X" (in either case,
// with or without a leading "-" or "/"), and the options --help (-h) and --version.
// Every other word is refused, so a stray "status" or "stop" never starts a daemon.
#pragma once

#include <string>
#include <vector>

namespace vorna {

struct CommandLine {
    bool useTNI = false;       // "T": the text configuration VORNA.TNI
    bool extraDetail = false;  // "X": the fullest log detail
    bool showHelp = false;
    bool showVersion = false;
    std::string refused;  // the first word that is neither option letters nor an option
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace vorna
