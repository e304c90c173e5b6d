// The daemon in local mode asks the name server of NameServer (a private dnsmasq) for the
// DMARC policy of each post's author domain: a list set to rewrite From "when needed"
// sends a p=reject author's post in its own name, and a p=none author's post with the
// author's From as it came.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/list_mail_daemon.h"
#include "support/name_server.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

class DmarcFrom : public test::ListMailDaemon {};

TEST_F(DmarcFrom, DaemonAsksTheConfiguredNameServerAndRewritesOnlyWhenThePolicyAsks) {
    test::PrivateNameServer dns;
    std::string failure;
    ASSERT_TRUE(dns.Start(dir_.Path(),
                          {"--local-ttl=600", "--txt-record=_dmarc.reject.test,v=DMARC1; p=reject",
                           "--txt-record=_dmarc.none.test,v=DMARC1; p=none"},
                          "_dmarc.reject.test", &failure))
        << failure;
    Text("$SYS", "NameServer", "127.0.0.1:" + std::to_string(dns.Options().port));
    ASSERT_TRUE(ConfigWriteVar(store_, "news", "FromRewrite", uint8_t{1}));
    ASSERT_TRUE(ConfigWriteVar(store_, "news", "Nonsub", uint8_t{2}));
    Members("news", "Members", {{"rita@example.org", kOrdinaryMember}});
    StartDaemon();

    const std::string bobFrom = "From: \"Bob B.\" <bob@none.test>";
    server_->StoreMessage("news", Post("Ann <ann@reject.test>", "news@example.org", "one"), false);
    server_->StoreMessage(
        "news", "Subject: two\r\n" + bobFrom + "\r\nTo: news@example.org\r\n\r\nHi\r\n", false);
    server_->PostReceived();
    std::vector<test::ForwardFile> all = server_->WaitForForwardFiles(2, 20s);
    ASSERT_EQ(all.size(), 2u) << Output();
    StopDaemon();

    for (const test::ForwardFile& f : all) {
        const std::string& text = f.message;
        std::string headers = text.substr(0, text.find("\r\n\r\n") + 2);
        if (text.find("Subject: one") != std::string::npos) {
            EXPECT_NE(headers.find("\r\nFrom: Ann via news <news@example.org>\r\n"),
                      std::string::npos)
                << headers;
            EXPECT_NE(
                headers.find("\r\nReply-To: news <news@example.org>, Ann <ann@reject.test>\r\n"),
                std::string::npos)
                << headers;
            EXPECT_NE(headers.find("\r\nSender: Ann <ann@reject.test>\r\n"), std::string::npos);
        } else {
            // The author's field as written, right after Subject.
            EXPECT_NE(("\r\n" + headers).find("\r\nSubject: two\r\n" + bobFrom + "\r\nTo: "),
                      std::string::npos)
                << headers;
            EXPECT_EQ(headers.find("Sender:"), std::string::npos) << headers;
        }
    }
    EXPECT_GE(dns.Queries("_dmarc.reject.test"), 2);  // the start's probe and the daemon
    EXPECT_GE(dns.Queries("_dmarc.none.test"), 1);
}

}  // namespace
}  // namespace vorna
