// Letters are scanned over the arguments joined into one line of at most 256 characters,
// as the daemon always has; "--" words are taken out first as long options.
#include "control/command_line.h"

#include "platform/conversions.h"

namespace vorna {

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    std::string line;
    for (const std::string& argument : arguments) {
        if (argument.rfind("--", 0) == 0) {
            if (argument == "--help") {
                result.showHelp = true;
            } else if (argument == "--version") {
                result.showVersion = true;
            } else if (result.unknownOption.empty()) {
                result.unknownOption = argument;
            }
            continue;
        }
        if (!line.empty()) line += ' ';
        line += argument;
    }
    if (line.size() > kCommandLineLimit) line.resize(kCommandLineLimit);
    size_t pos = line.find_first_not_of(' ');
    for (; pos != std::string::npos && pos < line.size(); ++pos) {
        char c = UpperAscii(line[pos]);
        if (c == 'T') result.useTNI = true;
        if (c == 'X') result.extraDetail = true;
    }
    return result;
}

}  // namespace vorna
