// A post through the running daemon to a list that changes nothing in it: the forward
// file holds the copied header fields and the body exactly as the author's mail server
// stored them, so a signature over them still holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/list_mail_daemon.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ForwardFile;

using PassThroughDaemon = test::ListMailDaemon;

TEST_F(PassThroughDaemon, AListThatChangesNothingForwardsTheBodyByteForByte) {
    Members("plain", "Members",
            {{"alice@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
    Flag("plain", "Add2369Headers", true);
    StartDaemon();

    // Complete (a Date, a Message-ID): the hand-off adds nothing; the author's From first.
    const std::string headers =
        "From: alice@example.org\r\n"
        "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <plain-1@example.org>\r\n"
        "To: plain@example.org\r\n"
        "Subject: =?utf-8?q?caf=C3=A9?=\r\n\tand a folded line\r\n"
        "DKIM-Signature: v=1; a=rsa-sha256; d=example.org;\n\th=from:to:subject; bh=abc=\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed;\r\n boundary=\"=_b\"\r\n"
        "X-Long: " +
        std::string(1500, 'h') + "\r\n";
    const std::string body =
        "--=_b\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Straight into the text \xc3\xa9\r\n.dot\r\n  \r\n"
        "--=_b\r\nContent-Type: application/octet-stream\r\n\r\nbin" +
        std::string(1, '\0') + "ary\nLF only\r\n--=_b--\r\n" + std::string(3000, 'z') +
        "\r\nno end";
    server_->StoreMessage("plain", headers + "\r\n" + body);

    std::vector<ForwardFile> sent = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(sent.size(), 1u) << Output();
    const std::string& m = sent[0].message;
    EXPECT_EQ(m.substr(0, headers.size()), headers) << m;
    EXPECT_TRUE(m.ends_with("\r\n\r\n" + body)) << m;
    EXPECT_NE(m.find("List-Id: <plain.example.org>\r\n"), std::string::npos) << m;
    StopDaemon();
}

}  // namespace
}  // namespace vorna
