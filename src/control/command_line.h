// The daemon's command line: letters "T" and "X" anywhere in the arguments, and long
// options of our own that begin with "--".
#pragma once

#include <string>
#include <vector>

namespace vorna {

inline constexpr size_t kCommandLineLimit = 256;

struct CommandLine {
    bool useTNI = false;       // "T": the text configuration VORNA.TNI
    bool extraDetail = false;  // "X": the fullest log detail
    bool showHelp = false;
    bool showVersion = false;
    std::string unknownOption;  // the first long option we do not know
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace vorna
