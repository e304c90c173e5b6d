// The daemon's command line: words of option letters in any case, with or without "-" or
// "/"; --help, -h and --version; every other word refused.
#include "control/command_line.h"

#include <gtest/gtest.h>

#include <ostream>

namespace vorna {
namespace {

// Case holds the words and the four flags CommandLine is expected to set; refused holds the first
// word not accepted, "" when all are.
struct Case {
    std::vector<std::string> args;
    bool tni, extra, help, version;
    const char* refused;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "{";
    // Each word is cut to 20 characters in the printed case name.
    for (const std::string& a : c.args) *os << "\"" << a.substr(0, 20) << "\" ";
    *os << "}";
}

class CommandLineCases : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineCases, ReadAsExpected) {
    const Case& c = GetParam();
    CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.useTNI, c.tni);
    EXPECT_EQ(line.extraDetail, c.extra);
    EXPECT_EQ(line.showHelp, c.help);
    EXPECT_EQ(line.showVersion, c.version);
    EXPECT_EQ(line.refused, c.refused);
}

// The letters t and x count in either case, with "-", "/" or nothing in front, and may share a
// word ("TX", "-xt"); an empty word is passed over. Only the first refused word is kept ("-T abc
// xyz" gives "abc"), and flags set by earlier words stay set, as "T TEXT" keeps useTNI.
INSTANTIATE_TEST_SUITE_P(
    Words, CommandLineCases,
    ::testing::Values(Case{{}, false, false, false, false, ""},
                      Case{{"t"}, true, false, false, false, ""},
                      Case{{"-t"}, true, false, false, false, ""},
                      Case{{"/T"}, true, false, false, false, ""},
                      Case{{"TX"}, true, true, false, false, ""},
                      Case{{"-xt", "X"}, true, true, false, false, ""},
                      Case{{"x", ""}, false, true, false, false, ""},
                      Case{{"--help"}, false, false, true, false, ""},
                      Case{{"-h"}, false, false, true, false, ""},
                      Case{{"--version", "T"}, true, false, false, true, ""},
                      // words that merely contain the letters start nothing
                      Case{{"status"}, false, false, false, false, "status"},
                      Case{{"stop"}, false, false, false, false, "stop"},
                      Case{{"T", "TEXT"}, true, false, false, false, "TEXT"},
                      Case{{"-"}, false, false, false, false, "-"},
                      Case{{"--text"}, false, false, false, false, "--text"},
                      Case{{"-T", "abc", "xyz"}, true, false, false, false, "abc"}));

}  // namespace
}  // namespace vorna
