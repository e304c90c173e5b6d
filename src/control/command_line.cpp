// Each word is read on its own: an optional "-" or "/", then nothing but option letters.
#include "control/command_line.h"

#include "platform/conversions.h"

namespace vorna {

namespace {

// Sets the letters' flags when the word holds option letters alone.
bool TakeLetters(const std::string& word, CommandLine& result) {
    size_t start = (word[0] == '-' || word[0] == '/') ? 1 : 0;
    if (start == word.size()) return false;
    bool tni = false;
    bool extra = false;
    for (size_t i = start; i < word.size(); ++i) {
        char c = UpperAscii(word[i]);
        if (c == 'T') {
            tni = true;
        } else if (c == 'X') {
            extra = true;
        } else {
            return false;
        }
    }
    result.useTNI = result.useTNI || tni;
    result.extraDetail = result.extraDetail || extra;
    return true;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    for (const std::string& argument : arguments) {
        if (argument.empty()) continue;
        if (argument == "--help" || argument == "-h" || argument == "-?" || argument == "/?") {
            result.showHelp = true;
        } else if (argument == "--version") {
            result.showVersion = true;
        } else if (!TakeLetters(argument, result) && result.refused.empty()) {
            result.refused = argument;
        }
    }
    return result;
}

}  // namespace vorna
