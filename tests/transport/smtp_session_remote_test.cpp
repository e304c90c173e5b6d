// The session layer against real servers on the loopback network: one connection for
// many transactions (smtp-sink counts them), pipelined fates against aiosmtpd, a broken
// idle session replaced, relay lists with failover, IPv6, several threads sharing the
// sessions of a relay, the idle close and settings that changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/hand_off.h"
#include "platform/log.h"
#include "support/loopback_peer.h"
#include "support/smtp_capture.h"
#include "support/smtp_fixture.h"
#include "support/smtp_sink.h"
#include "support/test_support.h"
#include "text/language.h"
#include "transport/smtp_session_pool.h"

namespace vorna {
namespace {

using test::CaptureOptions;
using test::SmtpCaptureServer;
using Strings = std::vector<std::string>;
using enum RecipientFate;

constexpr const char* kSender = "owner@vorna.test";
constexpr auto kPatience = std::chrono::seconds(10);

Strings Recipients(const std::string& prefix, size_t count) {
    Strings recipients;
    for (size_t i = 1; i <= count; ++i)
        recipients.push_back(prefix + std::to_string(i) + "@x.test");
    return recipients;
}

// Polls until done() or the time is up.
template <typename Check>
bool Eventually(Check done, std::chrono::milliseconds limit = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class SmtpSessions : public test::SmtpFixture {
  protected:
    SmtpClientSettings Settings(const std::string& server, uint32_t port) {
        return ClientSettings(server, port);
    }

    // The recipients of every message the server took, in order.
    static Strings Received(const SmtpCaptureServer& server) {
        Strings received;
        for (const test::CapturedMessage& message : server.Messages())
            received.insert(received.end(), message.recipients.begin(), message.recipients.end());
        return received;
    }
};

// Postfix's smtp-sink counts the sessions that ended: three messages of four batches each,
// sent through the pool one after the other, make one connection and twelve transactions,
// ended by one QUIT once the session is closed.
TEST_F(SmtpSessions, SinkSeesOneConnectionForManyBatchesAndMessages) {
    test::SmtpSink sink;
    if (!sink.Start()) GTEST_SKIP() << test::kSmtpSinkProgram << " is not available";
    SmtpSessionPool pool;
    SmtpClientSettings settings = Settings("[127.0.0.1]", sink.Port());
    for (int message = 1; message <= 3; ++message) {
        for (int batch = 1; batch <= 4; ++batch) {
            Strings recipients =
                Recipients("m" + std::to_string(message) + "b" + std::to_string(batch) + "r", 25);
            BatchOutcome outcome = pool.Deliver(settings, kSender, message_, recipients);
            EXPECT_EQ(outcome.Count(kDelivered), recipients.size()) << outcome.problem;
        }
    }
    EXPECT_EQ(pool.OpenSessions(), 1u);
    EXPECT_EQ(sink.Counts().sessions, 0);  // still open

    pool.CloseIdle();

    test::SinkCounts counts = sink.WaitForSessions(1);
    EXPECT_EQ(counts.sessions, 1);
    EXPECT_EQ(counts.quits, 1);
    EXPECT_EQ(counts.messages, 12);
    EXPECT_EQ(pool.OpenSessions(), 0u);
}

// Each recipient's fate through one transaction, pipelined or in lock-step: accepted,
// refused for good (550), refused for now (451). Then a batch whose only recipient is
// refused (DATA goes along when pipelined and is refused in turn), then one that goes:
// all on the one connection, RSET before each later transaction.
struct FateCase {
    const char* name;
    bool pipelining;
};

void PrintTo(const FateCase& c, std::ostream* out) {
    *out << c.name;
}

class SmtpSessionFates : public SmtpSessions, public ::testing::WithParamInterface<FateCase> {};

TEST_P(SmtpSessionFates, AreExactAndTheConnectionGoesOn) {
    CaptureOptions options;
    options.pipelining = GetParam().pipelining;
    options.refuseRecipients = {"b@x.test", "e@x.test"};
    options.deferRecipientsOnce = {"c@x.test"};
    SmtpCaptureServer& server = StartServer(options);
    SmtpSessionPool pool;
    SmtpClientSettings settings = Settings("[127.0.0.1]", server.Port());

    BatchOutcome mixed =
        pool.Deliver(settings, kSender, message_, {"a@x.test", "b@x.test", "c@x.test", "d@x.test"});
    BatchOutcome refused = pool.Deliver(settings, kSender, message_, {"e@x.test"});
    BatchOutcome last = pool.Deliver(settings, kSender, message_, {"f@x.test", "c@x.test"});

    EXPECT_EQ(mixed.fates, (std::vector{kDelivered, kRefused, kWaiting, kDelivered}));
    EXPECT_NE(mixed.problem.find("451 4.3.0 <c@x.test>"), std::string::npos) << mixed.problem;
    EXPECT_EQ(refused.fates, (std::vector{kRefused}));
    EXPECT_EQ(last.fates, (std::vector{kDelivered, kDelivered}));
    EXPECT_EQ(Received(server), (Strings{"a@x.test", "d@x.test", "f@x.test", "c@x.test"}));
    EXPECT_EQ(server.Connections(), 1);
    Strings commands = server.Commands(1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RSET"), 2);
    // Pipelined, MAIL and the RCPTs arrived with the rest already behind them.
    Strings ahead = server.CommandsAhead();
    if (GetParam().pipelining) {
        EXPECT_GE(std::count(ahead.begin(), ahead.end(), "1 RCPT"), 3) << ahead.size();
        EXPECT_GE(std::count(ahead.begin(), ahead.end(), "1 MAIL"), 3) << ahead.size();
    } else {
        EXPECT_TRUE(ahead.empty()) << ahead.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SmtpSessionFates,
                         ::testing::Values(FateCase{"Pipelined", true},
                                           FateCase{"LockStep", false}),
                         [](const ::testing::TestParamInfo<FateCase>& info) {
                             return std::string(info.param.name);
                         });

// The server closes the connection after each message. The idle session is found broken
// at the next batch, before any of it went out: it is dropped and the batch goes through
// a fresh connection, every recipient once.
TEST_F(SmtpSessions, BrokenIdleSessionIsReplacedByAFreshOne) {
    CaptureOptions options;
    options.pipelining = true;
    options.dropAfter = 1;
    SmtpCaptureServer& server = StartServer(options);
    SmtpSessionPool pool;
    SmtpClientSettings settings = Settings("[127.0.0.1]", server.Port());

    for (int batch = 1; batch <= 3; ++batch) {
        Strings recipients = Recipients("b" + std::to_string(batch) + "r", 3);
        BatchOutcome outcome = pool.Deliver(settings, kSender, message_, recipients);
        EXPECT_EQ(outcome.Count(kDelivered), 3u) << outcome.problem;
        ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }));
    }

    Strings expected;
    for (int batch = 1; batch <= 3; ++batch) {
        Strings recipients = Recipients("b" + std::to_string(batch) + "r", 3);
        expected.insert(expected.end(), recipients.begin(), recipients.end());
    }
    EXPECT_EQ(Received(server), expected);
    EXPECT_EQ(server.Connections(), 3);
    EXPECT_EQ(server.Messages().size(), 3u);
}

// A relay list whose first relay cannot be reached (a closed port, or a server that never
// greets): the batch goes to the second, and the first is avoided for the next batches.
struct FailoverCase {
    const char* name;
    bool silent;       // the first relay accepts and never greets; else nothing listens
    const char* glue;  // between the two entries
};

void PrintTo(const FailoverCase& c, std::ostream* out) {
    *out << c.name;
}

class SmtpRelayFailover : public SmtpSessions,
                          public ::testing::WithParamInterface<FailoverCase> {};

TEST_P(SmtpRelayFailover, TheNextRelayTakesTheBatch) {
    const FailoverCase& c = GetParam();
    SmtpCaptureServer& working = StartServer({});
    uint16_t downPort = test::FreeLoopbackPort();
    if (c.silent) {
        CaptureOptions silent;
        silent.silent = true;
        downPort = StartServer(silent).Port();
    }
    std::string relays = "[127.0.0.1]:" + std::to_string(downPort) + c.glue + "[127.0.0.1]";
    SmtpSessionPool pool;
    SmtpClientSettings settings = Settings(relays, working.Port());
    settings.greetingTimeoutSeconds = 1;

    BatchOutcome first = pool.Deliver(settings, kSender, message_, {"a@x.test"});
    BatchOutcome second = pool.Deliver(settings, kSender, message_, {"b@x.test"});

    EXPECT_EQ(first.fates, (std::vector{kDelivered})) << first.problem;
    EXPECT_EQ(second.fates, (std::vector{kDelivered})) << second.problem;
    EXPECT_EQ(Received(working), (Strings{"a@x.test", "b@x.test"}));
    EXPECT_EQ(working.Connections(), 1);
    EXPECT_EQ(LogCount("SMTP server [127.0.0.1]:" + std::to_string(downPort) +
                       " cannot be reached; the next one is tried"),
              1);
    EXPECT_EQ(LogCount("Could not connect to the SMTP server"), 1);  // avoided the second time
}

INSTANTIATE_TEST_SUITE_P(Cases, SmtpRelayFailover,
                         ::testing::Values(FailoverCase{"ClosedPortBlankSeparated", false, " "},
                                           FailoverCase{"NoGreetingCommaSeparated", true, ", "}),
                         [](const ::testing::TestParamInfo<FailoverCase>& info) {
                             return std::string(info.param.name);
                         });

// Every relay down: the recipients wait, with the reason of the last one.
TEST_F(SmtpSessions, NoRelayReachableLeavesTheBatchWaiting) {
    uint16_t first = test::FreeLoopbackPort();
    uint16_t second = test::FreeLoopbackPort();
    SmtpSessionPool pool;
    SmtpClientSettings settings = Settings(
        "[127.0.0.1]:" + std::to_string(first) + ",[127.0.0.1]:" + std::to_string(second), 25);

    BatchOutcome outcome = pool.Deliver(settings, kSender, message_, {"a@x.test", "b@x.test"});

    EXPECT_EQ(outcome.fates, (std::vector{kWaiting, kWaiting}));
    EXPECT_NE(outcome.problem.find("Failed to connect to [127.0.0.1]"), std::string::npos)
        << outcome.problem;
    EXPECT_EQ(pool.OpenSessions(), 0u);
}

// An IPv6 relay on ::1 through the pool: both batches on one connection.
TEST_F(SmtpSessions, IPv6RelayOnLoopback) {
    CaptureOptions options;
    options.host = "::1";
    options.pipelining = true;
    auto server = std::make_unique<SmtpCaptureServer>();
    if (!server->Start(options)) GTEST_SKIP() << "no ::1 here: " << server->Output();
    SmtpSessionPool pool;
    SmtpClientSettings settings = Settings("[::1]", server->Port());

    EXPECT_EQ(pool.Deliver(settings, kSender, message_, {"a@x.test"}).fates,
              (std::vector{kDelivered}));
    EXPECT_EQ(pool.Deliver(settings, kSender, message_, {"b@x.test"}).fates,
              (std::vector{kDelivered}));

    EXPECT_EQ(Received(*server), (Strings{"a@x.test", "b@x.test"}));
    EXPECT_EQ(server->Connections(), 1);
}

// A relay named by a host: its addresses are looked up once and kept for a while, so a
// name server that went away meanwhile does not stop the next batch.
TEST_F(SmtpSessions, RelayAddressesAreKeptBetweenBatches) {
    SmtpCaptureServer& server = StartServer({});
    SmtpSessionPool pool;
    SmtpClientSettings settings = Settings("relay.test", server.Port());
    test::PrivateNameServer dnsmasq;
    ASSERT_TRUE(
        StartNameServer(dnsmasq, {"--host-record=relay.test,127.0.0.1"}, "relay.test", settings));

    EXPECT_EQ(pool.Deliver(settings, kSender, message_, {"a@x.test"}).fates,
              (std::vector{kDelivered}));
    ASSERT_TRUE(dnsmasq.Stop());
    EXPECT_EQ(pool.Deliver(settings, kSender, message_, {"b@x.test"}).fates,
              (std::vector{kDelivered}));

    EXPECT_EQ(Received(server), (Strings{"a@x.test", "b@x.test"}));
    EXPECT_EQ(LogCount("cannot be resolved"), 0);
}

// Six threads send at once through one pool that allows two sessions per relay: never
// more than two connections are open, and every recipient gets the message once.
TEST_F(SmtpSessions, ParallelSendersShareAtMostTheLimit) {
    CaptureOptions options;
    options.pipelining = true;
    SmtpCaptureServer& server = StartServer(options);
    SmtpSessionPool pool;
    SmtpClientSettings settings = Settings("[127.0.0.1]", server.Port());
    settings.connections = 2;
    constexpr int kThreads = 6;
    constexpr int kBatches = 5;
    std::vector<std::vector<BatchOutcome>> outcomes(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int b = 0; b < kBatches; ++b) {
                    Strings recipients =
                        Recipients("t" + std::to_string(t) + "b" + std::to_string(b) + "r", 10);
                    outcomes[t].push_back(pool.Deliver(settings, kSender, message_, recipients));
                }
            });
        }
    }

    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int b = 0; b < kBatches; ++b) {
            EXPECT_EQ(outcomes[t][b].Count(kDelivered), 10u) << outcomes[t][b].problem;
            for (const std::string& r :
                 Recipients("t" + std::to_string(t) + "b" + std::to_string(b) + "r", 10))
                expected.insert(r);
        }
    }
    Strings received = Received(server);
    EXPECT_EQ(std::multiset<std::string>(received.begin(), received.end()), expected);
    EXPECT_LE(server.MostConnectionsAtOnce(), 2);
    EXPECT_LE(server.Connections(), 2);
    EXPECT_LE(pool.OpenSessions(), 2u);
}

// A session without a transaction for the idle time gets QUIT from the pool's own task.
TEST_F(SmtpSessions, IdleSessionIsClosedWithQuit) {
    SmtpCaptureServer& server = StartServer({});
    SmtpPoolOptions options;
    options.idleTime = std::chrono::milliseconds(300);
    SmtpSessionPool pool(options);
    SmtpClientSettings settings = Settings("[127.0.0.1]", server.Port());

    EXPECT_EQ(pool.Deliver(settings, kSender, message_, {"a@x.test"}).fates,
              (std::vector{kDelivered}));
    EXPECT_EQ(pool.OpenSessions(), 1u);

    EXPECT_TRUE(Eventually([&] {
        Strings commands = server.Commands(1);
        return !commands.empty() && commands.back() == "QUIT";
    }));
    EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }));
    EXPECT_EQ(pool.OpenSessions(), 0u);
}

// Settings that changed (here the login name and the EHLO domain, as a reload brings
// them) are not served by a session made with the old ones: that one gets QUIT and a new
// connection carries the batch.
TEST_F(SmtpSessions, ChangedSettingsAreNotReused) {
    SmtpCaptureServer& server = StartServer({});
    SmtpSessionPool pool;
    SmtpClientSettings before = Settings("[127.0.0.1]", server.Port());
    SmtpClientSettings after = before;
    after.domain = "reloaded.test";
    after.userName = "other";
    SmtpClientSettings sameAgain = after;
    sameAgain.logDetail = 2;  // log detail and identity are no part of a session

    EXPECT_EQ(pool.Deliver(before, kSender, message_, {"a@x.test"}).fates,
              (std::vector{kDelivered}));
    EXPECT_EQ(pool.Deliver(after, kSender, message_, {"b@x.test"}).fates,
              (std::vector{kDelivered}));
    EXPECT_EQ(pool.Deliver(sameAgain, kSender, message_, {"c@x.test"}).fates,
              (std::vector{kDelivered}));

    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Commands(1).front(), "EHLO vorna.test");
    EXPECT_EQ(server.Commands(1).back(), "QUIT");
    EXPECT_EQ(server.Commands(2).front(), "EHLO reloaded.test");
    EXPECT_EQ(pool.OpenSessions(), 1u);
}

}  // namespace
}  // namespace vorna
