// Delivery reports written by a real Postfix. The instance delivers mail.example itself: a
// user without a mailbox (5.1.1), a full mailbox (5.2.2), and a user refused by a recipient
// access map on a second listener that Postfix relays to (554 5.7.1). Its reports go to the
// list's bounce address LIST-bounces+TOKEN through the pipe to vorna-companion deliver.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bounce_token.h"
#include "support/beside_mta.h"
#include "support/loopback_peer.h"
#include "support/postfix_server.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListDomain = "lists.example.org";
constexpr const char* kHost = "mail.example";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lines of the text that start with the prefix.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.starts_with(prefix)) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

class PostfixReports : public test::BesideMta {
  protected:
    void SetUp() override {
        BesideMta::SetUp();
        Text("$SYS", "MailDomain", kListDomain);
    }

    // The private Postfix: the list addresses to the pipe, mail.example delivered by it.
    // Empty, or why it cannot run here.
    std::string StartPostfix() {
        std::string why = test::PostfixServer::WhyNotAvailable();
        if (!why.empty()) return "no private Postfix here: " + why;
        // A copy of the program the pipe's user can reach wherever the build lies.
        program_ = dir_ / "vorna-companion";
        std::filesystem::copy_file(test::BuiltProgram("vorna-companion"), program_);
        test::PostfixOptions options;
        options.pipeAddresses = {"friends@lists.example.org", "friends-bounces@lists.example.org"};
        options.pipeArgv = program_ + " -C " + dir_.Path() + " -T deliver ${mailbox} -f ${sender}";
        options.pipeEnvironment = {"VORNA_EVENTS=" + events_};
        options.relayPort = test::FreeLoopbackPort();  // nothing is sent elsewhere
        options.taggedAddresses = true;
        options.mailHost.domain = kHost;
        options.mailHost.users = {"known"};
        options.mailHost.fullUsers = {"full"};
        options.mailHost.refusedUsers = {"refused"};
        options.mailHost.copiedAddresses = {"friends-bounces@lists.example.org"};
        options.mailHost.copiesTo = "copies";
        if (!postfix_.Start(options)) return "Postfix cannot run here: " + postfix_.Problem();
        return {};
    }

    // Hands a message to Postfix by SMTP, as any mail server would; sender "" is <>.
    void Send(const std::string& sender, const std::vector<std::string>& recipients,
              const std::string& message) {
        std::string list;
        for (const std::string& r : recipients) list += (list.empty() ? "" : ",") + r;
        test::WriteFile(dir_ / "outgoing", message);
        auto sent = test::RunProgram(
            {"/usr/bin/python3", "-c",
             "import smtplib,sys\n"
             "s=smtplib.SMTP('127.0.0.1',int(sys.argv[1]))\n"
             "s.sendmail(sys.argv[2],sys.argv[3].split(','),open(sys.argv[4],'rb').read())\n"
             "s.quit()\n",
             std::to_string(postfix_.Port()), sender, list, dir_ / "outgoing"},
            {});
        ASSERT_EQ(sent, std::optional<int>(0)) << postfix_.Log();
    }

    // Waits until Postfix has kept a copy of count reports to the bounce address.
    std::vector<std::string> WaitForCopies(size_t count) {
        auto end = std::chrono::steady_clock::now() + 30s;
        while (postfix_.Copies().size() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        return postfix_.Copies();
    }

    // Waits until the daemon has logged count delivery reports.
    bool WaitForReports(int count) {
        auto end = std::chrono::steady_clock::now() + 60s;
        while (test::CountText(dir_ / "daemon.out", "Delivery report for ") < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // vornactl bounces friends.
    std::string Bounces() {
        std::string out;
        auto code = test::RunProgram({test::BuiltProgram("vornactl"), "bounces", "friends"},
                                     {{"VORNA_EVENTS", events_}}, 20s, &out, dir_.Path());
        EXPECT_EQ(code, std::optional<int>(0)) << out;
        return out;
    }

    std::string program_;
    test::PostfixServer postfix_;
};

const std::vector<std::string> kMembersThere = {"known@mail.example", "unknown@mail.example",
                                                "full@mail.example", "refused@mail.example"};

// What each failing member's report says: vornactl bounces --explain's line for it.
const std::map<std::string, std::string> kExplained = {
    {"unknown@mail.example", "unknown@mail.example failed 5.1.1 mailbox-gone -"},
    {"full@mail.example", "full@mail.example failed 5.2.2 temporary -"},
    {"refused@mail.example", "refused@mail.example failed 5.7.1 policy 127.0.0.1"},
};

// Without the daemon: mail sent with a keyed return path to the four users draws three
// reports from Postfix, each stored in the list's bounce mailbox with the address it came
// to, and each read as the failure it is.
TEST_F(PostfixReports, PostfixsReportsReachTheBounceMailboxAndReadAsTheirFailure) {
    std::string why = StartPostfix();
    if (!why.empty()) GTEST_SKIP() << why;
    std::vector<std::pair<std::string, MemberFlags>> members;
    for (const std::string& m : kMembersThere) members.emplace_back(m, kOrdinaryMember);
    Members("friends", "Members", members);
    ASSERT_TRUE(ConfigClose(store_));
    ASSERT_TRUE(test::GiveTreeTo(dir_.Path(), "nobody"));

    // A transaction per member, each with a return path of its own, as the list sends.
    std::map<std::string, std::string> bounceAddresses;
    char last = 'A';
    for (const std::string& member : kMembersThere) {
        std::string address = "friends-bounces+ABCDEFGHIJKLMNOPQRSTUVWXYZ23" +
                              std::string(1, last++) + "@" + kListDomain;
        bounceAddresses[member] = address;
        Send(address, {member},
             "From: friends@lists.example.org\r\nTo: friends@lists.example.org\r\n"
             "Subject: to the members\r\n\r\nHello all.\r\n");
    }

    std::vector<std::string> stored;
    auto end = std::chrono::steady_clock::now() + 30s;
    while ((stored = server_->WaitingMessages("friends-bounces")).size() < 3 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(stored.size(), 3u) << postfix_.Log();
    EXPECT_TRUE(Has(postfix_.Mailbox("known"), "Subject: to the members")) << postfix_.Log();

    std::map<std::string, std::string> explained;
    for (const std::string& name : stored) {
        std::string path = dir_ / ("MailRoot/friends-bounces/" + name);
        std::string report = test::ReadFile(path);
        EXPECT_TRUE(Has(report, "Return-Path: <>")) << report;
        std::string out;
        ASSERT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "bounces", "--explain", path},
                                   {}, 20s, &out),
                  std::optional<int>(0))
            << out;
        std::vector<std::string> lines = LinesStarting(out, "");
        ASSERT_EQ(lines.size(), 2u) << out;
        EXPECT_EQ(lines[0], "delivery-status");
        std::string member = lines[1].substr(0, lines[1].find(' '));
        explained[member] = lines[1];
    }
    EXPECT_EQ(explained, kExplained);
    ASSERT_TRUE(test::GiveTreeTo(dir_.Path(), "root"));
    postfix_.Stop();
}

}  // namespace
}  // namespace vorna
