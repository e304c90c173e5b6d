// The README's "Your first list" run as it stands, command by command, with the built
// programs: each command must print what the README shows ("<...>" matches anything), so
// the README cannot go stale.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// One "$ " command of the README's block, with the lines the README shows it printing, in the
// order they must appear.
struct Step {
    std::string command;
    std::vector<std::string> expected;
};

// Only lines indented by four spaces between the two markers count; a "$ " line opens a new step
// and any other indented line is added to the last step's expected output. Indented lines before
// the first command are dropped, and a README without the begin marker yields no steps, which the
// size check below reports.
std::vector<Step> FirstListSteps() {
    std::istringstream readme(test::ReadFile(std::string(VORNA_SOURCE_DIR) + "/README.md"));
    std::vector<Step> steps;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (line == "<!-- first-list:begin -->") {
            inside = true;
        } else if (line == "<!-- first-list:end -->") {
            // Stopping at the end marker keeps indented blocks further down the README out of the
            // steps.
            break;
        } else if (inside && line.rfind("    ", 0) == 0) {
            std::string text = line.substr(4);
            if (text.rfind("$ ", 0) == 0) {
                steps.push_back({text.substr(2), {}});
            } else if (!steps.empty()) {
                steps.back().expected.push_back(text);
            }
        }
    }
    return steps;
}

// "<anything>" in an expected line matches any text: the fixed pieces between such
// placeholders must follow one another, the first at the start and the last at the end.
bool Matches(const std::string& expected, const std::string& actual) {
    // The list starts with one empty piece, so a line that opens with a placeholder gets an empty
    // first piece; each "<...>" closes the current piece and opens the next. A '<' with no later
    // '>' stays literal text. Example: "taken <when>, ok" gives {"taken ", ", ok"}, so the actual
    // line must start with "taken " and end with ", ok".
    std::vector<std::string> pieces{""};
    for (size_t i = 0; i < expected.size(); ++i) {
        size_t close = expected[i] == '<' ? expected.find('>', i) : std::string::npos;
        if (close != std::string::npos) {
            pieces.emplace_back();
            i = close;
        } else {
            pieces.back() += expected[i];
        }
    }
    // With no placeholder, nothing is left to match loosely, so the line must equal the README's
    // exactly.
    if (pieces.size() == 1) return actual == expected;
    if (actual.rfind(pieces.front(), 0) != 0) return false;
    size_t at = pieces.front().size();
    // Middle pieces are searched left to right, each from just past the previous match, so they
    // must appear in order and without overlapping.
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        at = actual.find(pieces[i], at);
        if (at == std::string::npos) return false;
        at += pieces[i].size();
    }
    const std::string& last = pieces.back();
    // Checking size against at + last.size() keeps the last piece from overlapping text already
    // matched by an earlier piece.
    return actual.size() >= at + last.size() &&
           actual.compare(actual.size() - last.size(), last.size(), last) == 0;
}

TEST(Readme, YourFirstListRunsAsShown) {
    std::vector<Step> steps = FirstListSteps();
    ASSERT_GE(steps.size(), 10u) << "the README's first-list block is missing";
    // With "set -e" the script stops at the first failing command. The "@@@ i" marker echoed
    // before each command lets the output be split per step, so a stop shows up as fewer sections
    // than steps.
    std::string script = "set -e\n";
    for (size_t i = 0; i < steps.size(); ++i)
        script += "echo '@@@ " + std::to_string(i) + "'\n" + steps[i].command + "\n";
    test::TempDir home;
    // The build directory comes first in PATH, so the README's commands run the built programs,
    // and HOME is an empty temporary directory.
    std::string path = std::string(VORNA_BUILD_DIR) + ":" + std::getenv("PATH");
    std::string output;
    std::optional<int> code = test::RunProgram(
        {"/bin/bash", "-c", script}, {{"HOME", home.Path()}, {"PATH", path}}, 60s, &output);
    // Whatever happened, no daemon is left behind.
    std::map<std::string, std::string> env{{"VORNA_EVENTS", home / "vorna/events"}};
    // This runs before the exit code is checked, so a failed run still stops its daemon. A
    // non-zero "status" ends the loop; otherwise shutdown is posted and the loop waits 50 ms,
    // giving up after 200 rounds, about 10 s.
    for (int i = 0; i < 200; ++i) {
        if (test::RunProgram({test::BuiltProgram("vornactl"), "status"}, env) != 0) break;
        (void)test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"}, env);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(code, std::optional<int>(0)) << output;

    std::vector<std::vector<std::string>> printed;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Output before the first marker belongs to no step and is dropped.
        if (line.rfind("@@@ ", 0) == 0) {
            printed.emplace_back();
        } else if (!printed.empty()) {
            printed.back().push_back(line);
        }
    }
    ASSERT_EQ(printed.size(), steps.size()) << output;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // The line counts must agree first, so an extra or missing printed line fails even when
        // every compared line would match.
        ASSERT_EQ(printed[i].size(), step.expected.size()) << "$ " << step.command << "\n"
                                                           << output;
        for (size_t j = 0; j < step.expected.size(); ++j)
            EXPECT_TRUE(Matches(step.expected[j], printed[i][j]))
                << "$ " << step.command << "\nREADME: " << step.expected[j]
                << "\nprinted: " << printed[i][j];
    }
}

}  // namespace
}  // namespace vorna
