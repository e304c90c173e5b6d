// vornactl postfix-maps with the built program: the table as postmap reads it, and the
// stores it cannot make one for, refused with the reason and nothing on standard output.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// The store lists friends before announce-all, but the printed table is ordered by name.
constexpr const char* kLists =
    "[friends]\n"
    "   Abbreviation=friends\n"
    "[/friends]\n"
    "[announce-all]\n"
    "   Abbreviation=ann\n"
    "[/announce-all]\n";

// code holds RunProgram's result, while out and err hold what the command wrote to its output and
// error streams.
struct MapsRun {
    std::optional<int> code;
    std::string out;
    std::string err;
};

// VORNA.TNI is written as a [$SYS] section holding the given settings, followed by kLists.
MapsRun PostfixMaps(const test::TempDir& dir, const std::string& system,
                    const std::string& arguments = "") {
    test::WriteFile(dir / "VORNA.TNI", "[$SYS]\n" + system + "[/$SYS]\n" + kLists);
    MapsRun run;
    // The shell runs in dir, passes the arguments unquoted so it splits them itself ('a b' stays
    // one word), redirects both streams into files there, and execs the program given as $0 so the
    // exit status is vornactl's own.
    run.code = test::RunProgram(
        {"/bin/sh", "-c", "exec \"$0\" postfix-maps " + arguments + " > out 2> err",
         test::BuiltProgram("vornactl")},
        {}, 20s, nullptr, dir.Path());
    run.out = test::ReadFile(dir / "out");
    run.err = test::ReadFile(dir / "err");
    return run;
}

// The lists come in the store's order (by name).
TEST(PostfixMapsCommand, PrintsEveryListAddressAndTheAdministratorsForPostmap) {
    test::TempDir dir;
    // Without the LocalPilcor line the command refuses with "remote mode", as the first refused
    // case shows.
    MapsRun run = PostfixMaps(dir,
                              "   LocalPilcor=(1) 1\n   MailDomain=lists.example.org\n"
                              "   AdminName=listmaster\n");
    ASSERT_EQ(run.code, std::optional<int>(0)) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "# Postfix table of the Vorna addresses (vornactl postfix-maps), for postmap:\n"
              "# transport_maps and relay_recipient_maps both, with recipient_delimiter = +\n"
              "# (LIST-bounces+TOKEN finds LIST-bounces)\n"
              "announce-all@lists.example.org          vorna:\n"
              "announce-all-bounces@lists.example.org  vorna:\n"
              "friends@lists.example.org               vorna:\n"
              "friends-bounces@lists.example.org       vorna:\n"
              "listmaster@lists.example.org            vorna:\n");
    // Another pipe service of master.cf.
    run = PostfixMaps(dir, "   LocalPilcor=(1) 1\n   MailDomain=lists.example.org\n",
                      "--transport vorna2");
    ASSERT_EQ(run.code, std::optional<int>(0)) << run.err;
    EXPECT_NE(run.out.find("\nVornaVorna@lists.example.org            vorna2:\n"),
              std::string::npos)
        << run.out;
}

struct RefusedCase {
    const char* label;
    std::string system;
    std::string arguments;
    int code;
    std::string reason;
};
// Without PrintTo, gtest would name each case by a byte dump; this prints the label instead.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.label;
}

class PostfixMapsRefuses : public ::testing::TestWithParam<RefusedCase> {};

// A refusal must print nothing on standard output, exit with the expected status and mention the
// reason on standard error.
TEST_P(PostfixMapsRefuses, WithTheReasonAndNoTable) {
    test::TempDir dir;
    MapsRun run = PostfixMaps(dir, GetParam().system, GetParam().arguments);
    EXPECT_EQ(run.code, std::optional<int>(GetParam().code));
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
}

// Problems with the store or its settings exit with 1, while usage problems such as a bad
// transport name or an unknown option exit with 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostfixMapsRefuses,
    ::testing::Values(
        RefusedCase{"remote mode", "   MailDomain=lists.example.org\n", "", 1, "remote mode"},
        RefusedCase{"no list domain", "   LocalPilcor=(1) 1\n", "", 1,
                    "MailDomain is not the list domain"},
        RefusedCase{"a list domain that would break the table's lines",
                    "   LocalPilcor=(1) 1\n   MailDomain=lists.example.org,x.org\n", "", 1,
                    "MailDomain is not the list domain"},
        RefusedCase{"a transport name Postfix would read apart",
                    "   LocalPilcor=(1) 1\n   MailDomain=lists.example.org\n", "--transport 'a b'",
                    2, "no service name"},
        RefusedCase{"an unknown option", "   LocalPilcor=(1) 1\n", "--all", 2, "Usage"},
        RefusedCase{"a missing store", "   LocalPilcor=(1) 1\n", "--config NONE.TNI", 1,
                    "no configuration file NONE.TNI"}));

}  // namespace
}  // namespace vorna
