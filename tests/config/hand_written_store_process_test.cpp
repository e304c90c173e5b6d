// vornactl's changes to a hand-written VORNA.TNI: the operator's comments, blank lines,
// order and indentation stay where they were; only the changed lines differ.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorna {
namespace {

const std::string kStore =
    "# Our lists. Ask Ed before changing anything.\n"
    "[$SYS]\n"
    "    # local mode: the mail server stores into MailRoot\n"
    "    LocalPilcor=(1) 1\n"
    "    MailRoot=MailRoot/\n"
    "\n"
    "    MailDomain=lists.example.org\n"
    "[/$SYS]\n"
    "\n"
    "# the club's list\n"
    "[club]\n"
    "  # every half minute\n"
    "  interval=30\n"
    "  [Owners]\n"
    "    ed@example.org\n"
    "  [/Owners]\n"
    "  [Members]\n"
    "    alice@example.org\n"
    "  [/Members]\n"
    "  # keep these last\n"
    "  Abbreviation=club\n"
    "[/club]\n";

int Ctl(const test::TempDir& dir, std::vector<std::string> words, std::string* output) {
    words.insert(words.begin(), test::BuiltProgram("vornactl"));
    return test::RunProgram(words, {{"VORNA_EVENTS", dir / "events"}}, std::chrono::seconds(20),
                            output, dir.Path())
        .value_or(-1);
}

TEST(HandWrittenStore, VornactlChangesKeepCommentsOrderAndSpacing) {
    test::TempDir dir;
    test::WriteFile(dir / "VORNA.TNI", kStore);
    std::string out;
    ASSERT_EQ(Ctl(dir, {"set", "club", "interval", "45"}, &out), 0) << out;
    ASSERT_EQ(Ctl(dir, {"add", "club", "bob@example.org"}, &out), 0) << out;
    ASSERT_EQ(Ctl(dir, {"set", "--global", "BatchLimit", "20"}, &out), 0) << out;

    // The changed keys in place, "changed" (the mark for the daemon) and BatchLimit new at
    // the ends of their sections; every other byte as it was.
    std::string expected = kStore;
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    replace("  interval=30\n", "  interval=45\n");
    replace("    alice@example.org\n", "     alice@example.org\n     bob@example.org\n");
    replace("  Abbreviation=club\n[/club]\n", "  Abbreviation=club\n   changed=(1)1\n[/club]\n");
    replace("    MailDomain=lists.example.org\n[/$SYS]\n",
            "    MailDomain=lists.example.org\n   BatchLimit=20\n[/$SYS]\n");
    EXPECT_EQ(test::ReadFile(dir / "VORNA.TNI"), expected);

    // Removing takes only the key's own lines.
    ASSERT_EQ(Ctl(dir, {"rmlist", "club"}, &out), 0) << out;
    std::string left = test::ReadFile(dir / "VORNA.TNI");
    EXPECT_EQ(left, expected.substr(0, expected.find("[club]\n")));
}

}  // namespace
}  // namespace vorna
