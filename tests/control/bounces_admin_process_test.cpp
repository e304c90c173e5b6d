// vornactl bounces --explain: what the report reader takes from one report, a line per
// recipient, for an operator looking at a bounce by hand.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorna {
namespace {

// The report has two recipient blocks in one delivery-status part; the first gives a Remote-MTA
// and the second gives none, so one output line names a host and the other does not.
TEST(BouncesExplain, ALinePerRecipientWithActionStatusClassAndHost) {
    test::TempDir dir;
    test::WriteFile(
        dir / "report.eml",
        "From: MAILER-DAEMON@mx.example.net\r\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx\r\n\r\n"
        "Final-Recipient: rfc822; gone@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n"
        "Remote-MTA: dns; mx.example.net\r\n\r\n"
        "Final-Recipient: rfc822; later@example.net\r\nAction: delayed\r\nStatus: 4.4.1\r\n"
        "\r\n--b--\r\n");
    std::string out;
    EXPECT_EQ(test::RunProgram(
                  {test::BuiltProgram("vornactl"), "bounces", "--explain", dir / "report.eml"}, {},
                  std::chrono::seconds(20), &out, dir.Path()),
              std::optional<int>(0));
    // The first line names the report type; each recipient line gives the address, Action, Status,
    // a class (5.1.1 reads as mailbox-gone, 4.4.1 as temporary) and the Remote-MTA host, or "-"
    // when the block has none.
    EXPECT_EQ(out,
              "delivery-status\n"
              "gone@example.net failed 5.1.1 mailbox-gone mx.example.net\n"
              "later@example.net delayed 4.4.1 temporary -\n");

    // A file that does not exist ends with exit code 1, and the reason appears in the captured
    // output.
    EXPECT_EQ(test::RunProgram(
                  {test::BuiltProgram("vornactl"), "bounces", "--explain", dir / "missing.eml"}, {},
                  std::chrono::seconds(20), &out, dir.Path()),
              std::optional<int>(1));
    EXPECT_NE(out.find("cannot be read"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorna
