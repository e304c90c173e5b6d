// vornactl check and the daemon find the same problems in one store (they share one
// check), and check needs neither write access nor the store's lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// A store with one of each problem the daemon logs at a load.
const std::string kFaultyStore =
    "[$SYS]\r\n"
    "   LocalPilcor=(1)1\r\n"
    "   MailRoot=MailRoot/\r\n"
    "   TransLevel=(1)3\r\n"
    "   SMTPTLS=sometimes\r\n"
    "   SMTPConnections=900\r\n"
    "   WebBaseURL=https://lists.example.org/a>,<x\r\n"
    "[/$SYS]\r\n"
    "[club]\r\n"
    "   interval=30\r\n"
    "   language=xx\r\n"
    "   MailErrorsTo=postmaster\r\n"
    "   [Owners]\r\n"
    "      ed@example.org\r\n"
    "   [/Owners]\r\n"
    "   interval=40\r\n"
    "[/club]\r\n";

// The problem lines of vornactl check, without the file name in front.
std::vector<std::string> Problems(const std::string& output) {
    std::vector<std::string> problems;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "VORNA.TNI: ";
        if (line.starts_with(prefix) && !line.starts_with(prefix + "warning: "))
            problems.push_back(line.substr(prefix.size()));
    }
    return problems;
}

TEST(ConfigurationCheck, CheckAndDaemonFindTheSameProblemsOnAReadOnlyHeldStore) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "MailRoot/club");
    std::filesystem::create_directories(dir / "MailRoot/forward");
    test::WriteFile(dir / "VORNA.TNI", kFaultyStore);
    const std::map<std::string, std::string> env{{"VORNA_EVENTS", dir / "events"}};

    std::string output;
    {
        // Another program holds the store for writing, and the file and its directory are
        // read-only: check reads it all the same.
        ConfigHandle held = ConfigOpen(dir / "VORNA.TNI", true);
        ASSERT_TRUE(held);
        ASSERT_EQ(chmod((dir / "VORNA.TNI").c_str(), 0444), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
        std::optional<int> code = test::RunProgram({test::BuiltProgram("vornactl"), "check"}, env,
                                                   20s, &output, dir.Path());
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / "VORNA.TNI").c_str(), 0644), 0);
        EXPECT_EQ(code, std::optional<int>(1)) << output;
        EXPECT_EQ(test::ReadFile(dir / "VORNA.TNI"), kFaultyStore);
    }
    for (const char* expected : {
             "SMTPTLS \"sometimes\" is no TLS mode",
             "SMTPConnections holds 900, outside 1 to 32",
             "MailDomain is not set",
             "WebBaseURL \"https://lists.example.org/a>,<x\" holds a character a link cannot "
             "carry",
             "list club: language xx: no language file",
             "list club: MailErrorsTo \"postmaster\" is no plain address",
             "file: line 10: [club] interval is given again on line 16; the last one is used",
         })
        EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;

    // A value both the key table and the settings reader refuse is told once.
    EXPECT_EQ(output.find("SMTPConnections"), output.rfind("SMTPConnections")) << output;

    // The daemon logs every one of them at its load, in the same words.
    std::vector<std::string> problems = Problems(output);
    ASSERT_FALSE(problems.empty()) << output;
    test::ChildProcess daemon;
    ASSERT_TRUE(
        daemon.Start({test::BuiltProgram("vorna"), "T"}, dir.Path(), env, dir / "daemon.out"));
    ASSERT_TRUE(test::WaitForText(dir / "daemon.out", "Configuration: " + problems.back(), 20s))
        << test::ReadFile(dir / "daemon.out");
    std::string log = test::ReadFile(dir / "daemon.out");
    for (const std::string& problem : problems)
        EXPECT_EQ(test::CountText(dir / "daemon.out", "Configuration: " + problem), 1)
            << problem << "\n"
            << log;
    EXPECT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_TRUE(daemon.WaitForExit(15s).has_value());
}

}  // namespace
}  // namespace vorna
