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

// The lines of the text that start with the prefix, without their line ends.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with(prefix)) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The token of the first bounce address of the list in the text; empty when none.
std::string TokenIn(const std::string& text) {
    std::smatch m;
    static const std::regex address("friends-bounces\\+([A-Za-z2-7]{" +
                                    std::to_string(kBounceTokenLength) + "})@");
    return std::regex_search(text, m, address) ? m[1].str() : "";
}

// Another token of the same form: the last character changed.
// Tokens are read without regard to case: the last character becomes another letter, not
// the same one in the other case (which would leave the token as it was).
std::string Altered(std::string token) {
    token.back() = token.back() == 'c' || token.back() == 'C' ? 'e' : 'c';
    return token;
}

// A member's line of vornactl bounces: ADDRESS STATE failures=N posts=P last=DATE CLASS
// STATUS HOST; the date left out.
std::map<std::string, std::string> MemberLines(const std::string& table) {
    std::map<std::string, std::string> members;
    for (const std::string& line : LinesStarting(table, "")) {
        if (line.empty() || line.starts_with("incident")) continue;
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string w; in >> w;)
            if (!w.starts_with("last=")) words.push_back(w);
        std::string rest;
        for (size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
        members[words[0]] = rest;
    }
    return members;
}

class PostfixReports : public test::BesideMta {
  protected:
    void SetUp() override {
        BesideMta::SetUp();
        Text("$SYS", "MailDomain", kListDomain);
        Flag("friends", "VerpReturnPaths", true);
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

    // Waits until the daemon has logged the text count times.
    bool WaitForLogged(const std::string& text, int count) {
        auto end = std::chrono::steady_clock::now() + 60s;
        while (test::CountText(dir_ / "daemon.out", text) < count) {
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

    // vornactl bounces friends once its member lines are the expected ones (the records are
    // saved after the bounce mailbox is read), or as they are after 20 seconds.
    std::string BouncesOnceSaved(const std::map<std::string, std::string>& expected) {
        auto end = std::chrono::steady_clock::now() + 20s;
        std::string table = Bounces();
        while (MemberLines(table) != expected && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            table = Bounces();
        }
        return table;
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
        std::vector<std::string> deliveredTo = LinesStarting(report, "Delivered-To:");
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
        EXPECT_EQ(deliveredTo, std::vector<std::string>{"Delivered-To: " + bounceAddresses[member]})
            << report;
    }
    EXPECT_EQ(explained, kExplained);
    ASSERT_TRUE(test::GiveTreeTo(dir_.Path(), "root"));
    postfix_.Stop();
}

// The list's post to its four members at mail.example goes out through Postfix, each with
// a keyed return path; the three reports Postfix writes are read, and each failing member
// has one failure of its class, the member whose mail arrived none. Reports that must not
// count (a forged token, a report Postfix wrote for a forged return path, the same report
// again) leave every record as it was.
TEST_F(PostfixReports, EachFailureCountsOnceForItsMemberAndForgedReportsCountNothing) {
    std::string why = StartPostfix();
    if (!why.empty()) GTEST_SKIP() << why;
    StartListAndCompanion(postfix_.Port(), program_, kMembersThere);
    ASSERT_TRUE(test::GiveTreeTo(dir_.Path(), "nobody"));

    Send("known@mail.example", {"friends@lists.example.org"},
         Post("known@mail.example", "friends@lists.example.org", "Through Postfix"));
    ASSERT_TRUE(WaitForLogged("Delivery report for ", 3))
        << Output() << CompanionOutput() << postfix_.Log();
    std::string delivered = postfix_.Mailbox("known");
    EXPECT_TRUE(Has(delivered, "Subject: Through Postfix")) << postfix_.Log();
    EXPECT_EQ(TokenIn(delivered).size(), kBounceTokenLength) << delivered;

    const std::map<std::string, std::string> counted = {
        {"unknown@mail.example", "active failures=1 posts=1 mailbox-gone 5.1.1 -"},
        {"full@mail.example", "active failures=1 posts=1 temporary 5.2.2 -"},
        {"refused@mail.example", "active failures=1 posts=1 policy 5.7.1 127.0.0.1"},
    };
    std::string table = BouncesOnceSaved(counted);
    EXPECT_EQ(MemberLines(table), counted) << table << Output();
    EXPECT_EQ(test::CountText(dir_ / "daemon.out", ", counted"), 3) << Output();

    // The reports as Postfix wrote them; one for each failing member, each token its own.
    std::vector<std::string> copies = WaitForCopies(3);
    ASSERT_EQ(copies.size(), 3u) << postfix_.Log();
    std::set<std::string> tokens;
    std::string unknownsReport;
    for (const std::string& c : copies) {
        tokens.insert(TokenIn(c));
        if (Has(c, "Final-Recipient: rfc822; unknown@mail.example")) unknownsReport = c;
    }
    EXPECT_EQ(tokens.size(), 3u);
    ASSERT_FALSE(unknownsReport.empty());
    const std::string token = TokenIn(unknownsReport);
    const std::string forged = Altered(token);
    // A copy with a Message-ID of its own: the same one again is dropped as a duplicate.
    auto renamed = [](std::string report, const std::string& id) {
        size_t at = report.find("\nMessage-Id: <") + 1;
        return report.replace(at, report.find('\n', at) - at, "Message-Id: <" + id + ">");
    };
    std::string forgedCopy = renamed(unknownsReport, "forged@attacker.example");
    for (size_t at; (at = forgedCopy.find(token)) != std::string::npos;)
        forgedCopy.replace(at, token.size(), forged);

    struct Uncounted {
        const char* what;
        std::string sender;
        std::string recipient;
        std::string message;
        std::string logged;
    } cases[] = {
        {"a real report with its token changed", "",
         "friends-bounces+" + forged + "@" + kListDomain, forgedCopy,
         "A delivery report without a valid return-path token counts nothing"},
        {"Postfix's report on mail sent with a forged return path",
         "friends-bounces+" + Altered(forged) + "@" + kListDomain, "unknown@mail.example",
         Post("friends@lists.example.org", "unknown@mail.example", "Forged"),
         "A delivery report without a valid return-path token counts nothing"},
        {"the same report again", "", "friends-bounces+" + token + "@" + kListDomain,
         unknownsReport, "not distributed or answered again"},
        {"the same report with a Message-ID of its own", "",
         "friends-bounces+" + token + "@" + kListDomain, renamed(unknownsReport, "again@example"),
         "Delivery report for unknown@mail.example: failed 5.1.1 mailbox-gone, counts nothing "
         "(this post's failure was counted already)"},
    };
    for (const Uncounted& c : cases) {
        SCOPED_TRACE(c.what);
        int before = test::CountText(dir_ / "daemon.out", c.logged);
        Send(c.sender, {c.recipient}, c.message);
        ASSERT_TRUE(WaitForLogged(c.logged, before + 1)) << Output() << postfix_.Log();
        table = BouncesOnceSaved(counted);
        EXPECT_EQ(MemberLines(table), counted) << table;
    }
    EXPECT_EQ(test::CountText(dir_ / "daemon.out", ", counted"), 3) << Output();

    ASSERT_TRUE(run_.Signal(SIGTERM));
    EXPECT_EQ(run_.WaitForExit(10s), std::optional<int>(0));
    // The events directory is the pipe user's now: vornactl as root would rightly refuse it.
    ASSERT_TRUE(test::GiveTreeTo(dir_.Path(), "root"));
    StopDaemon();
    postfix_.Stop();
}

}  // namespace
}  // namespace vorna
