// The delivery queue in remote mode with the built daemon, a private Dovecot for POP3 and
// aiosmtpd for SMTP: mail fetched while the SMTP server is away is safe in the queue and
// gone from the POP3 server, and reaches every recipient exactly once when the server is
// back; a recipient refused for good is never tried again while one deferred is.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "config/config_store.h"
#include "lists/member_store.h"
#include "support/dovecot_server.h"
#include "support/loopback_peer.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWaitLine = "recipient(s) of queued message";

// Polls until the condition holds or the time runs out.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string HeaderValue(const std::string& data, const std::string& name) {
    size_t at = data.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return data.substr(at, data.find("\r\n", at) - at);
}

int Occurrences(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The data directory of one daemon in remote mode with the list "open" on a private
// Dovecot (accounts "open" for the list and "lists" for command mail).
class RemoteQueueDaemon {
  public:
    RemoteQueueDaemon() : events_(dir_ / "events") {}
    ~RemoteQueueDaemon() {
        if (daemon_.Running()) (void)Post("shutdown");
    }

    test::DovecotServer& Pop() { return pop_; }
    const test::TempDir& Dir() const { return dir_; }
    std::string Output() const { return test::ReadFile(dir_ / "daemon.out"); }
    size_t QueueFiles() const { return test::FilesUnder(dir_ / "queue").size(); }
    int WaitLines() const { return test::CountText(dir_ / "daemon.out", std::string(kWaitLine)); }

    ::testing::AssertionResult StartPop() {
        if (!test::DovecotServer::Installed())
            return ::testing::AssertionFailure() << "scripts/setup.sh installs Dovecot";
        if (!pop_.AddUser("open", "list pw") || !pop_.AddUser("lists", "admin pw"))
            return ::testing::AssertionFailure() << "Dovecot users cannot be added";
        std::string error;
        if (!pop_.Start(&error)) return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess();
    }

    // The store names the SMTP port; the list is checked every second. more writes further
    // keys.
    ::testing::AssertionResult WriteStore(
        uint16_t smtpPort, const std::vector<std::string>& members,
        const std::function<bool(const ConfigHandle&)>& more = nullptr) {
        ConfigHandle store = ConfigCreate(dir_ / "VORNA.TNI", true);
        bool good = store && ConfigWriteVar(store, "$SYS", "LocalPilcor", false) &&
                    ConfigWriteString(store, "$SYS", "MailDomain", "example.org") &&
                    ConfigWriteString(store, "$SYS", "POPServer", "[127.0.0.1]") &&
                    ConfigWriteVar(store, "$SYS", "POPport", uint32_t{pop_.Port()}) &&
                    ConfigWriteString(store, "$SYS", "POPTLS", "off") &&
                    ConfigWriteString(store, "$SYS", "SMTPServer", "[127.0.0.1]") &&
                    ConfigWriteVar(store, "$SYS", "SMTPport", uint32_t{smtpPort}) &&
                    ConfigWriteString(store, "$SYS", "AdminName", "lists") &&
                    ConfigWriteString(store, "$SYS", "AdminPassword", "admin pw") &&
                    ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3}) &&
                    ConfigWriteString(store, "open", "Password", "list pw") &&
                    ConfigWriteString(store, "open", "Abbreviation", "open") &&
                    ConfigWriteVar(store, "open", "interval", uint32_t{1}) &&
                    // One envelope for all: the tests count transactions.
                    ConfigWriteVar(store, "open", "VerpReturnPaths", false);
        MemberSet set;
        for (const std::string& member : members) set.AddMember(member, kOrdinaryMember);
        good = good && StoreMemberSet(store, "open", "Members", set);
        good = good && (!more || more(store));
        good = ConfigClose(store) && good;
        return good ? ::testing::AssertionSuccess()
                    : ::testing::AssertionFailure() << "the store cannot be written";
    }

    ::testing::AssertionResult StartDaemon() {
        if (!daemon_.Start({test::BuiltProgram("vorna"), "T"}, dir_.Path(),
                           {{"VORNA_EVENTS", events_}}, dir_ / "daemon.out"))
            return ::testing::AssertionFailure() << "vorna does not start";
        return ::testing::AssertionSuccess();
    }

    std::optional<int> Post(const std::string& event) {
        return test::RunProgram({test::BuiltProgram("vornactl"), "post", event},
                                {{"VORNA_EVENTS", events_}});
    }

    std::optional<int> Stop() {
        if (Post("shutdown") != std::optional<int>(0)) return std::nullopt;
        return daemon_.WaitForExit(15s);
    }

  private:
    test::TempDir dir_;
    std::string events_;
    test::DovecotServer pop_;
    test::ChildProcess daemon_;
};

std::string ListPost(const std::string& subject) {
    return "From: alice@example.org\r\nTo: open@example.org\r\nSubject: " + subject +
           "\r\n\r\nAbout " + subject + ".\r\n";
}

TEST(RemoteDeliveryQueue, MailFetchedWhileTheSmtpServerIsAwayReachesEveryoneOnceItReturns) {
    RemoteQueueDaemon vorna;
    ASSERT_TRUE(vorna.StartPop());
    uint16_t port = test::FreeLoopbackPort();  // nothing listens there yet
    ASSERT_NE(port, 0);
    ASSERT_TRUE(vorna.WriteStore(port, {"alice@example.org", "bob@example.org"}));
    ASSERT_TRUE(vorna.Pop().PlaceMessage("lists",
                                         "Return-Path: <carol@example.org>\r\n"
                                         "From: carol@example.org\r\nTo: lists@example.org\r\n"
                                         "Subject: join\r\n\r\nSUBSCRIBE open\r\n"));
    ASSERT_TRUE(vorna.StartDaemon());

    // The command is answered into the queue and deleted on the server; carol is a member
    // before the posts arrive, so they are for her as well.
    ASSERT_TRUE(WaitUntil([&] { return vorna.Pop().MessageCount("lists") == 0; }, 15s))
        << vorna.Output();
    ASSERT_TRUE(WaitUntil([&] { return vorna.WaitLines() >= 1; }, 10s)) << vorna.Output();
    ASSERT_TRUE(vorna.Pop().PlaceMessage("open", ListPost("first")));
    ASSERT_TRUE(vorna.Pop().PlaceMessage("open", ListPost("second")));
    ASSERT_TRUE(WaitUntil([&] { return vorna.Pop().MessageCount("open") == 0; }, 15s))
        << vorna.Output();
    ASSERT_TRUE(WaitUntil([&] { return vorna.WaitLines() >= 3; }, 10s)) << vorna.Output();
    std::string out = vorna.Output();
    EXPECT_NE(out.find("Could not connect to the SMTP server"), std::string::npos) << out;
    EXPECT_EQ(vorna.QueueFiles(), 6u) << "a copy and a journal per message";

    // The server comes back on its port and RECEIVED is posted at once: the queue drains
    // now, not at the next scheduled try a minute later.
    test::CaptureOptions options;
    options.port = port;
    test::SmtpCaptureServer smtp;
    ASSERT_TRUE(smtp.Start(options)) << smtp.Output();
    EXPECT_EQ(vorna.Post("received"), std::optional<int>(0));
    EXPECT_TRUE(WaitUntil([&] { return vorna.QueueFiles() == 0; }, 20s)) << vorna.Output();

    std::map<std::pair<std::string, std::string>, int> received;  // subject, recipient
    for (const test::CapturedMessage& message : smtp.Messages()) {
        for (const std::string& recipient : message.recipients)
            ++received[{HeaderValue(message.data, "Subject"), recipient}];
    }
    std::map<std::pair<std::string, std::string>, int> expected;
    for (const char* subject : {"[open] first", "[open] second"}) {
        for (const char* member : {"alice@example.org", "bob@example.org", "carol@example.org"})
            expected[{subject, member}] = 1;
    }
    for (const auto& [key, count] : received) {
        if (key.first.find("[open]") == std::string::npos) {
            EXPECT_EQ(key.second, "carol@example.org") << key.first;
            EXPECT_EQ(count, 1) << key.first << " to " << key.second;
        }
    }
    std::map<std::pair<std::string, std::string>, int> posts;
    std::copy_if(received.begin(), received.end(), std::inserter(posts, posts.end()),
                 [](const auto& entry) { return entry.first.first.find("[open]") == 0; });
    EXPECT_EQ(posts, expected) << vorna.Output();
    bool answered = false;
    for (const test::CapturedMessage& message : smtp.Messages())
        answered = answered || message.data.find("==> SUBSCRIBE open") != std::string::npos;
    EXPECT_TRUE(answered) << "the command's reply";
    EXPECT_EQ(vorna.Stop(), std::optional<int>(0));
}

struct RefusedAndDeferred {
    std::string refused;   // answered 550
    std::string deferred;  // answered 451 once
};

void PrintTo(const RefusedAndDeferred& c, std::ostream* os) {
    *os << "550 " << c.refused << ", 451 " << c.deferred;
}

class RemoteDeliveryQueueRefusals : public ::testing::TestWithParam<RefusedAndDeferred> {};

// Members are stored alice first: the refusal comes before the deferral in the batch and
// after it.
INSTANTIATE_TEST_SUITE_P(
    Order, RemoteDeliveryQueueRefusals,
    ::testing::Values(RefusedAndDeferred{"alice@example.org", "bob@example.org"},
                      RefusedAndDeferred{"bob@example.org", "alice@example.org"}));

TEST_P(RemoteDeliveryQueueRefusals, TheRefusedOneIsLoggedAndLeftTheDeferredOneRetriedOnce) {
    const RefusedAndDeferred& c = GetParam();
    RemoteQueueDaemon vorna;
    ASSERT_TRUE(vorna.StartPop());
    test::CaptureOptions options;
    options.refuseRecipients = {c.refused};
    options.deferRecipientsOnce = {c.deferred};
    test::SmtpCaptureServer smtp;
    ASSERT_TRUE(smtp.Start(options)) << smtp.Output();
    ASSERT_TRUE(vorna.WriteStore(smtp.Port(), {"alice@example.org", "bob@example.org"}));
    ASSERT_TRUE(vorna.Pop().PlaceMessage("open", ListPost("mixed")));
    ASSERT_TRUE(vorna.StartDaemon());

    ASSERT_TRUE(WaitUntil([&] { return vorna.WaitLines() >= 1; }, 15s)) << vorna.Output();
    EXPECT_TRUE(WaitUntil([&] { return vorna.Pop().MessageCount("open") == 0; }, 10s));
    // RECEIVED right after the first try: the retry comes once the nudge floor has passed.
    EXPECT_EQ(vorna.Post("received"), std::optional<int>(0));
    ASSERT_TRUE(WaitUntil([&] { return vorna.QueueFiles() == 0; }, 20s)) << vorna.Output();

    std::vector<test::CapturedMessage> messages = smtp.Messages();
    ASSERT_EQ(messages.size(), 1u) << vorna.Output();
    EXPECT_EQ(messages[0].recipients, std::vector<std::string>{c.deferred});
    std::vector<std::string> commands;
    for (const std::string& line : smtp.Transcript())
        commands.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(Occurrences(commands, "RCPT " + c.refused), 1) << "a refusal for good is final";
    EXPECT_EQ(Occurrences(commands, "RCPT " + c.deferred), 2);
    // The retry goes on the first session while it is still open (after RSET), else on a
    // new connection.
    EXPECT_EQ(smtp.Connections() - 1 + Occurrences(commands, "RSET"), 1);

    std::string out = vorna.Output();
    EXPECT_NE(out.find("refused the command RCPT TO:<" + c.refused + ">"), std::string::npos)
        << out;
    EXPECT_NE(out.find("550 5.1.1 <" + c.refused + ">"), std::string::npos) << out;
    // The waiting line gives the reason of the wait, not the other recipient's refusal.
    size_t wait = out.find(std::string(kWaitLine));
    ASSERT_NE(wait, std::string::npos) << out;
    std::string waitLine = out.substr(wait, out.find('\n', wait) - wait);
    EXPECT_NE(waitLine.find("451"), std::string::npos) << waitLine;
    EXPECT_EQ(waitLine.find(c.refused), std::string::npos) << waitLine;
    EXPECT_EQ(vorna.WaitLines(), 1) << out;
    EXPECT_EQ(vorna.Stop(), std::optional<int>(0));
}

// The daemon sends through a relay list whose first relay is down: a post to 120 members
// in batches of 50 reaches every member once through the second relay, on at most
// SMTPConnections sessions at a time, and the daemon stops cleanly with sessions open.
TEST(RemoteDeliveryQueue, APostGoesThroughTheNextRelayOnSharedSessions) {
    RemoteQueueDaemon vorna;
    ASSERT_TRUE(vorna.StartPop());
    test::CaptureOptions options;
    options.pipelining = true;
    test::SmtpCaptureServer smtp;
    ASSERT_TRUE(smtp.Start(options)) << smtp.Output();
    uint16_t down = test::FreeLoopbackPort();
    std::vector<std::string> members{"alice@example.org"};  // the poster
    for (int i = 1; i < 120; ++i) members.push_back("m" + std::to_string(i) + "@example.org");
    ASSERT_TRUE(vorna.WriteStore(smtp.Port(), members, [&](const ConfigHandle& store) {
        return ConfigWriteString(store, "$SYS", "SMTPServer",
                                 "[127.0.0.1]:" + std::to_string(down) + ",[127.0.0.1]") &&
               ConfigWriteVar(store, "$SYS", "BatchLimit", uint32_t{50}) &&
               ConfigWriteVar(store, "$SYS", "SMTPConnections", uint32_t{2});
    }));
    ASSERT_TRUE(vorna.Pop().PlaceMessage("open", ListPost("relayed")));
    ASSERT_TRUE(vorna.StartDaemon());

    std::multiset<std::string> received;
    auto count = [&] {
        received.clear();
        for (const test::CapturedMessage& message : smtp.Messages())
            received.insert(message.recipients.begin(), message.recipients.end());
        return received.size();
    };
    ASSERT_TRUE(WaitUntil([&] { return count() >= members.size(); }, 20s)) << vorna.Output();
    EXPECT_TRUE(WaitUntil([&] { return vorna.QueueFiles() == 0; }, 10s)) << vorna.Output();

    EXPECT_EQ(received, std::multiset<std::string>(members.begin(), members.end()));
    EXPECT_EQ(smtp.Messages().size(), 3u);
    EXPECT_LE(smtp.MostConnectionsAtOnce(), 2);
    std::string out = vorna.Output();
    EXPECT_NE(out.find("SMTP server [127.0.0.1]:" + std::to_string(down) +
                       " cannot be reached; the next one is tried"),
              std::string::npos)
        << out;
    EXPECT_EQ(vorna.Stop(), std::optional<int>(0));
    EXPECT_TRUE(WaitUntil([&] { return smtp.OpenConnections() == 0; }, 10s));
}

}  // namespace
}  // namespace vorna
