// The daemon's command line: letters anywhere, in any case; "--" words are long options.
#include "control/command_line.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(CommandLine, LettersAndLongOptions) {
    struct Case {
        std::vector<std::string> args;
        bool tni, extra, help, version;
        const char* unknown;
    } cases[] = {
        {{}, false, false, false, false, ""},
        {{"t"}, true, false, false, false, ""},
        {{"-t"}, true, false, false, false, ""},
        {{"/T"}, true, false, false, false, ""},
        {{"TEXT"}, true, true, false, false, ""},
        {{"  x"}, false, true, false, false, ""},
        {{"abc", "x"}, false, true, false, false, ""},
        {{"--help"}, false, false, true, false, ""},
        {{"--version", "T"}, true, false, false, true, ""},
        {{"--text"}, false, false, false, false, "--text"},  // long words are not scanned
        {{std::string(300, 'a') + "T"}, false, false, false, false, ""},  // past 256 characters
    };
    for (const Case& c : cases) {
        CommandLine line = ParseCommandLine(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0].substr(0, 20);
        EXPECT_EQ(line.useTNI, c.tni) << label;
        EXPECT_EQ(line.extraDetail, c.extra) << label;
        EXPECT_EQ(line.showHelp, c.help) << label;
        EXPECT_EQ(line.showVersion, c.version) << label;
        EXPECT_EQ(line.unknownOption, c.unknown) << label;
    }
}

}  // namespace
}  // namespace vorna
