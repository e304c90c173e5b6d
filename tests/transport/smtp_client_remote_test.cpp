// The SMTP client against real servers on the loopback network (aiosmtpd capturing every
// transaction): refused recipients, the next address after a failure, EHLO and HELO, the
// AUTH mechanisms, batches, message bodies in transmission form, unreadable message files,
// time-outs, and what reaches the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/delivery_queue.h"
#include "delivery/hand_off.h"
#include "platform/log.h"
#include "settings/global_settings.h"
#include "support/dovecot_server.h"
#include "support/loopback_peer.h"
#include "support/smtp_capture.h"
#include "support/smtp_fixture.h"
#include "support/test_support.h"
#include "text/language.h"
#include "transport/encodings.h"
#include "transport/smtp_client.h"
#include "transport/transport_settings.h"

namespace vorna {
namespace {

using test::CapturedMessage;
using test::CaptureOptions;
using test::SmtpCaptureServer;
using Strings = std::vector<std::string>;

constexpr const char* kSender = "owner@vorna.test";
constexpr const char* kDomain = "vorna.test";
constexpr const char* kMessage = test::kSmtpTestMessage;

IpAddress Loopback(const char* text) {
    return LiteralAddress(text);
}

Strings Recipients(size_t count) {
    Strings recipients;
    for (size_t i = 1; i <= count; ++i) recipients.push_back("m" + std::to_string(i) + "@x.test");
    return recipients;
}

class SmtpClientRemote : public test::SmtpFixture {
  protected:
    // Remote mode through the server, without TLS, as the settings snapshot; more as given.
    void UseRemoteMode(uint16_t port, const std::function<void(GlobalSettings&)>& more) {
        EditSettings([&](GlobalSettings& s) {
            s.localMode = false;
            s.mailDomain = "pushed.test";
            s.smtpServer = "[127.0.0.1]";
            s.smtpPort = port;
            s.adminLanguageHandle = english_;
            s.smtpTls = TlsMode::kOff;
            // A queue of its own: tests running side by side must not send each other's.
            s.queueDirectory = dir_ / "queue/";
            more(s);
        });
    }
    // An accepting server on 127.0.0.2 at the port of another: the next address to try.
    SmtpCaptureServer& StartNextAddress(uint16_t port) {
        CaptureOptions accepting;
        accepting.host = "127.0.0.2";
        accepting.port = port;
        return StartServer(accepting);
    }

    SmtpClientSettings Settings(uint32_t port, int logDetail = 1) {
        return ClientSettings("[127.0.0.1]", port, logDetail);
    }
};

// Of three recipients the server refuses one: two get the message, one is a failure, and
// the refusal is logged even at the lowest log detail. The server name is a literal.
TEST_F(SmtpClientRemote, RefusedRecipientIsAFailureAndLogged) {
    CaptureOptions options;
    options.refuseRecipients = {"b@x.test"};
    SmtpCaptureServer& server = StartServer(options);
    SmtpClient client(Settings(server.Port(), 0));

    BatchResult result =
        client.SendViaSMTP(kSender, message_, {"a@x.test", "b@x.test", "c@x.test"}, 50);

    EXPECT_EQ(result.delivered, 2u);
    EXPECT_EQ(result.failures, 1u);
    std::vector<CapturedMessage> messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].sender, kSender);
    EXPECT_EQ(messages[0].recipients, (Strings{"a@x.test", "c@x.test"}));
    EXPECT_EQ(messages[0].data, kMessage);
    EXPECT_TRUE(Logged("The SMTP server refused the command RCPT TO:<b@x.test>"));
    EXPECT_TRUE(Logged("550 5.1.1 <b@x.test>: Recipient address rejected"));
    EXPECT_TRUE(Logged("> EHLO vorna.test"));
    EXPECT_FALSE(LogContains("RCPT TO:<a@x.test>"));  // the transaction itself needs detail 2
    EXPECT_EQ(server.Commands(1).back(), "QUIT");
}

// A server that refuses every recipient gets nothing after the RCPT commands but QUIT,
// and the whole batch goes to the next address.
TEST_F(SmtpClientRemote, EveryRecipientRefusedMovesToTheNextAddress) {
    CaptureOptions refusing;
    refusing.refuseRecipients = {"a@x.test", "b@x.test"};
    SmtpCaptureServer& first = StartServer(refusing);
    SmtpCaptureServer& second = StartNextAddress(first.Port());
    SmtpClient client(Settings(first.Port()));

    size_t accepted = client.SendToAddresses(kSender, message_, {"a@x.test", "b@x.test"},
                                             {Loopback("127.0.0.1"), Loopback("127.0.0.2")});

    EXPECT_EQ(accepted, 2u);
    EXPECT_EQ(first.Commands(1), (Strings{"EHLO vorna.test", "MAIL owner@vorna.test",
                                          "RCPT a@x.test", "RCPT b@x.test", "QUIT"}));
    EXPECT_TRUE(first.Messages().empty());
    ASSERT_EQ(second.Messages().size(), 1u);
    EXPECT_EQ(second.Messages()[0].recipients, (Strings{"a@x.test", "b@x.test"}));
}

// Nothing listening, then a server that accepts the connection and never answers (its
// greeting times out), then a working one: the batch arrives at the third.
TEST_F(SmtpClientRemote, RefusedAndSilentAddressesAreSkipped) {
    CaptureOptions silent;
    silent.silent = true;
    SmtpCaptureServer& mute = StartServer(silent);
    SmtpCaptureServer& working = StartNextAddress(mute.Port());
    SmtpClientSettings settings = Settings(mute.Port());
    settings.greetingTimeoutSeconds = 1;
    SmtpClient client(settings);

    size_t accepted = client.SendToAddresses(kSender, message_, {"a@x.test"},
                                             {Loopback("127.0.0.3"), Loopback("127.0.0.1"),
                                              Loopback("127.0.0.2"), Loopback("127.0.0.4")});

    EXPECT_EQ(accepted, 1u);
    EXPECT_EQ(working.Messages().size(), 1u);
    EXPECT_EQ(working.Connections(), 1);
    EXPECT_TRUE(Logged("Could not connect to the SMTP server"));
    EXPECT_TRUE(LogContains("Failed to connect to [127.0.0.3]"));
    EXPECT_TRUE(LogContains("No greeting from [127.0.0.1]"));
}

// A server that stops answering in the middle of the transaction: the reply time-out ends
// the wait, "Connection lost" is logged, no further command is sent to wait a time-out of
// its own, and the batch goes to the next address.
TEST_F(SmtpClientRemote, ReplyTimeOutLosesTheConnection) {
    for (const char* stallAt : {"RCPT", "DATA"}) {
        SCOPED_TRACE(stallAt);
        CaptureOptions stalling;
        stalling.stallAt = stallAt;
        SmtpCaptureServer& first = StartServer(stalling);
        SmtpCaptureServer& second = StartNextAddress(first.Port());
        SmtpClientSettings settings = Settings(first.Port());
        settings.replyTimeoutSeconds = 1;
        SmtpClient client(settings);

        size_t accepted = client.SendToAddresses(kSender, message_, Recipients(3),
                                                 {Loopback("127.0.0.1"), Loopback("127.0.0.2")});

        EXPECT_EQ(accepted, 3u);
        EXPECT_EQ(second.Messages().size(), 1u);
        Strings commands = first.Commands(1);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), std::string(stallAt) == "RCPT" ? "RCPT m1@x.test" : "DATA");
        EXPECT_TRUE(Logged("Connection lost"));
    }
}

// The server named by a mail domain: its exchangers are tried by preference (dnsmasq
// answers for the domain). The first refuses every recipient, the second takes the batch.
// A name that no name server knows is logged and nothing is sent.
TEST_F(SmtpClientRemote, MailDomainExchangersInPreferenceOrder) {
    CaptureOptions refusing;
    refusing.host = "127.0.0.2";
    refusing.refuseRecipients = {"a@x.test"};
    SmtpCaptureServer& preferred = StartServer(refusing);
    CaptureOptions accepting;
    accepting.port = preferred.Port();
    SmtpCaptureServer& backup = StartServer(accepting);

    test::PrivateNameServer dnsmasq;
    SmtpClientSettings settings = Settings(preferred.Port());
    settings.server = "lists.test";
    ASSERT_TRUE(StartNameServer(
        dnsmasq,
        {"--mx-host=lists.test,mx-b.lists.test,20", "--mx-host=lists.test,mx-a.lists.test,10",
         "--host-record=mx-a.lists.test,127.0.0.2", "--host-record=mx-b.lists.test,127.0.0.1"},
        "mx-a.lists.test", settings));
    SmtpClient client(settings);

    EXPECT_EQ(client.SendToServer(kSender, message_, {"a@x.test"}), 1u);

    EXPECT_EQ(preferred.Commands(1),
              (Strings{"EHLO vorna.test", "MAIL owner@vorna.test", "RCPT a@x.test", "QUIT"}));
    ASSERT_EQ(backup.Messages().size(), 1u) << dnsmasq.Log();

    settings.server = "nowhere.invalid";
    SmtpClient lost(settings);
    EXPECT_EQ(lost.SendViaSMTP(kSender, message_, {"a@x.test"}, 50).failures, 1u);
    EXPECT_TRUE(LogContains("SMTP server nowhere.invalid cannot be resolved"));
    EXPECT_EQ(backup.Connections(), 1);
}

// POP-before-SMTP: a POP3 login at Dovecot precedes the SMTP connection, once allowed to
// go without TLS. A failed login is logged at detail 2, and the SMTP transaction is tried
// all the same. The password
// reaches neither the SMTP server nor the log.
TEST_F(SmtpClientRemote, PopLoginBeforeSmtp) {
    test::DovecotServer pop;
    ASSERT_TRUE(pop.AddUser("vorna", "pop secret"));
    std::string error;
    ASSERT_TRUE(pop.Start(&error)) << error;
    SmtpCaptureServer& server = StartServer({});
    SmtpClientSettings settings = Settings(server.Port(), 2);
    settings.usePopBeforeSmtp = true;
    settings.popBeforeSmtpAddress = Loopback("127.0.0.1");
    settings.popBeforeSmtpPort = pop.Port();
    settings.userName = "vorna";
    settings.password = "pop secret";
    // That login has no TLS of its own: with SMTPTLS other than "off" it needs
    // ClearTextLogin, else nothing is sent and the mail waits.
    settings.tls.mode = TlsMode::kStartTls;
    BatchOutcome waiting = SmtpClient(settings).DeliverBatch(kSender, message_, {"a@x.test"});
    EXPECT_EQ(waiting.Count(RecipientFate::kWaiting), 1u);
    EXPECT_TRUE(
        Logged("POP-before-SMTP would send the password without TLS: not done "
               "(ClearTextLogin allows it); the mail waits"));
    EXPECT_TRUE(server.Messages().empty());
    settings.tls.clearTextLogin = true;
    auto logins = [&] {
        std::string log = pop.LogText();
        int count = 0;
        for (size_t at = log.find("Login: user=<vorna>"); at != std::string::npos;
             at = log.find("Login: user=<vorna>", at + 1))
            ++count;
        return count;
    };

    EXPECT_EQ(SmtpClient(settings).SendToServer(kSender, message_, {"a@x.test"}), 1u);
    for (int i = 0; i < 250 && logins() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logins(), 1) << pop.LogText();
    EXPECT_FALSE(LogContains("POP3 login"));
    // That login has no TLS: the clear password is told once for the server.
    EXPECT_TRUE(Logged("Warning: the password goes to the POP3 server [127.0.0.1]:" +
                       std::to_string(pop.Port()) + " over a connection without TLS"));

    settings.password = "wrong";
    EXPECT_EQ(SmtpClient(settings).SendToServer(kSender, message_, {"a@x.test"}), 1u);
    EXPECT_TRUE(Logged("POP3 login failed"));
    settings.popBeforeSmtpAddress = IpAddress{};  // the POP server's name could not be resolved
    EXPECT_EQ(SmtpClient(settings).SendToServer(kSender, message_, {"a@x.test"}), 1u);

    EXPECT_EQ(logins(), 1);
    EXPECT_EQ(server.Messages().size(), 3u);
    for (const std::string& command : server.Transcript())
        EXPECT_EQ(command.find("AUTH"), std::string::npos) << command;
    EXPECT_FALSE(LogContains("pop secret"));
}

// In remote mode the hand-off gives each batch to the SMTP remote sender, which takes the
// server and its login from the settings snapshot.
TEST_F(SmtpClientRemote, TheHandOffSendsThroughTheSnapshotSettings) {
    CaptureOptions options;
    options.authLine = "PLAIN";
    SmtpCaptureServer& server = StartServer(options);
    UseRemoteMode(server.Port(), [](GlobalSettings& s) {
        s.authOption = 1;
        s.psUsername = "vorna";
        s.psPassword = "s3cret pass";
    });
    InstallRemoteSender(std::make_shared<SmtpRemoteSender>());

    LogIdentity identity = LogIdentityCreate(logContext_.get(), "SmtpTest");
    StartDeliveryQueue(logContext_.get(), identity);
    DeliveryResult result = DeliverToSet("", message_, {"a@x.test", "c@x.test"}, 1, identity);
    bool sent = WaitForDeliveryQueue(30000);
    StopDeliveryQueue();

    InstallRemoteSender(nullptr);
    PublishSettings(GlobalSettings{});
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.waiting, 2u);
    EXPECT_EQ(result.failures, 0u);
    EXPECT_EQ(server.Commands(1), (Strings{"EHLO pushed.test", "AUTH PLAIN vorna ok", "MAIL <>",
                                           "RCPT a@x.test", "RCPT c@x.test", "DATA", "QUIT"}));
}

// Recipients with return paths of their own: each envelope is a transaction of its own on the
// one connection, each recipient with its own sender, the others with the message's.
TEST_F(SmtpClientRemote, EachEnvelopeIsATransactionOfItsOwnOnTheSameConnection) {
    CaptureOptions options;
    options.pipelining = true;
    SmtpCaptureServer& server = StartServer(options);
    UseRemoteMode(server.Port(), [](GlobalSettings& s) { s.deliveryWorkers = 1; });
    InstallRemoteSender(std::make_shared<SmtpRemoteSender>());
    LogIdentity identity = LogIdentityCreate(logContext_.get(), "SmtpTest");
    StartDeliveryQueue(logContext_.get(), identity);
    DeliveryResult result = DeliverToEnvelopes(
        "list-errors@x.test", message_, {"a@x.test", "b@x.test", "c@x.test", "d@x.test"},
        {"", "bounce-b@x.test", "bounce-b@x.test", "<>"}, 1, identity);
    bool sent = WaitForDeliveryQueue(30000);
    StopDeliveryQueue();
    InstallRemoteSender(nullptr);
    PublishSettings(GlobalSettings{});
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.waiting, 4u);
    EXPECT_EQ(server.Connections(), 1);
    std::vector<std::pair<std::string, Strings>> envelopes;
    for (const test::CapturedMessage& m : server.Messages())
        envelopes.emplace_back(m.sender, m.recipients);
    EXPECT_EQ(envelopes, (std::vector<std::pair<std::string, Strings>>{
                             {"list-errors@x.test", {"a@x.test"}},
                             {"bounce-b@x.test", {"b@x.test", "c@x.test"}},
                             {"<>", {"d@x.test"}}}));
}

// An IPv6 relay: the literal "[IPv6:::1]" (and "[::1]") reaches a server listening on
// ::1, and an IPv4 address that refuses the connection passes the batch on to it.
TEST_F(SmtpClientRemote, AnIpv6RelayOnLoopback) {
    CaptureOptions six;
    six.host = "::1";
    SmtpCaptureServer& server = StartServer(six);
    for (const char* literal : {"[IPv6:::1]", "[::1]"}) {
        SmtpClientSettings settings = Settings(server.Port());
        settings.server = literal;
        EXPECT_EQ(SmtpClient(settings).SendToServer(kSender, message_, {"a@x.test"}), 1u)
            << literal;
    }
    SmtpClient client(Settings(server.Port()));
    EXPECT_EQ(client.SendToAddresses(kSender, message_, {"b@x.test"},
                                     {Loopback("127.0.0.9"), LiteralAddress("::1")}),
              1u);
    ASSERT_EQ(server.Messages().size(), 3u);
    EXPECT_EQ(server.Messages()[2].recipients, (Strings{"b@x.test"}));
    EXPECT_TRUE(Logged("Failed to connect to [127.0.0.9] (connect: Connection refused)"));
}

// A port that is no TCP port: nothing is sent, and the log says why.
TEST_F(SmtpClientRemote, PortOutOfRangeSendsNothing) {
    SmtpClientSettings settings = Settings(70000);
    SmtpClient badPort(settings);
    BatchResult result = badPort.SendViaSMTP(kSender, message_, {"a@x.test", "b@x.test"}, 0);
    EXPECT_EQ(result.failures, 2u);
    EXPECT_TRUE(LogContains("SMTP port 70000 is not a TCP port"));
}

struct GreetingCase {
    const char* name;
    std::optional<std::string> authLine;
    bool refuseEhlo;
    const char* password;  // what the client uses; the server expects "s3cret pass"
    Strings expectedAuth;  // the server's AUTH records
    bool delivered;
    Strings expectedLog;  // lines that must be in the log, in order
};

void PrintTo(const GreetingCase& c, std::ostream* out) {
    *out << c.name;
}

class SmtpGreeting : public SmtpClientRemote, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(SmtpGreeting, MechanismAndLog) {
    const GreetingCase& c = GetParam();
    CaptureOptions options;
    options.authLine = c.authLine;
    options.refuseEhlo = c.refuseEhlo;
    SmtpCaptureServer& server = StartServer(options);
    SmtpClientSettings settings = Settings(server.Port(), 2);
    settings.useSmtpAuth = true;
    settings.userName = "vorna";
    settings.password = c.password;
    SmtpClient client(settings);

    size_t accepted = client.SendToServer(kSender, message_, {"a@x.test"});

    EXPECT_EQ(accepted, c.delivered ? 1u : 0u);
    Strings auth;
    for (const std::string& command : server.Commands(1)) {
        if (command.rfind("AUTH", 0) == 0) auth.push_back(command);
    }
    EXPECT_EQ(auth, c.expectedAuth);
    Strings log = LogTexts();
    size_t at = 0;
    for (const std::string& expected : c.expectedLog) {
        while (at < log.size() && log[at] != expected) ++at;
        EXPECT_LT(at, log.size()) << "missing or out of order: " << expected;
    }
    if (HasFailure()) {
        for (const std::string& line : log) std::cerr << line << "\n";
    }
    // No form of the credentials reaches the log.
    std::string plain = std::string(1, '\0') + "vorna" + '\0' + c.password;
    for (const std::string& line : log) {
        EXPECT_EQ(line.find(c.password), std::string::npos) << line;
        EXPECT_EQ(line.find(Base64Encode(plain)), std::string::npos) << line;
        EXPECT_EQ(line.find(Base64Encode("vorna")), std::string::npos) << line;
        EXPECT_EQ(line.find(Base64Encode(c.password)), std::string::npos) << line;
    }
}

const std::string kMark(kSecretMark);

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpGreeting,
    ::testing::Values(
        GreetingCase{"CramMd5WinsOverLoginAndPlain",
                     "LOGIN PLAIN CRAM-MD5",
                     false,
                     "s3cret pass",
                     {"AUTH CRAM-MD5 vorna ok"},
                     true,
                     {"> EHLO vorna.test", "< 250-AUTH LOGIN PLAIN CRAM-MD5", "> AUTH CRAM-MD5",
                      "> " + kMark, "< 235 2.7.0 Authentication successful",
                      "> MAIL FROM:<owner@vorna.test>", "< 250 OK", "> RCPT TO:<a@x.test>"}},
        GreetingCase{"PlainAlone",
                     "PLAIN",
                     false,
                     "s3cret pass",
                     {"AUTH PLAIN vorna ok"},
                     true,
                     {"> AUTH PLAIN " + kMark, "< 235 2.7.0 Authentication successful"}},
        GreetingCase{"LoginAlone",
                     "LOGIN",
                     false,
                     "s3cret pass",
                     {"AUTH LOGIN vorna ok"},
                     true,
                     {"> AUTH LOGIN", "< 334 VXNlciBOYW1lAA==", "> " + kMark, "< 334 UGFzc3dvcmQA",
                      "> " + kMark, "< 235 2.7.0 Authentication successful"}},
        GreetingCase{"NoKnownMechanism",
                     "GSSAPI XOAUTH2",
                     false,
                     "s3cret pass",
                     {},
                     true,
                     {"< 250-AUTH GSSAPI XOAUTH2", "> MAIL FROM:<owner@vorna.test>"}},
        GreetingCase{"NoAuthOffered",
                     std::nullopt,
                     false,
                     "s3cret pass",
                     {},
                     true,
                     {"> EHLO vorna.test", "< 250 HELP", "> MAIL FROM:<owner@vorna.test>"}},
        GreetingCase{"EhloRefusedGivesHeloWithoutAuth",
                     "PLAIN",
                     true,
                     "s3cret pass",
                     {},
                     true,
                     {"> EHLO vorna.test", "< 502 5.5.2 EHLO not accepted here",
                      "> HELO vorna.test", "> MAIL FROM:<owner@vorna.test>"}},
        GreetingCase{
            "WrongPasswordEndsTheConnection",
            "PLAIN LOGIN",
            false,
            "not it",
            {"AUTH LOGIN vorna bad"},
            false,
            {"> AUTH LOGIN", "< 535 5.7.8 Authentication credentials invalid",
             "The SMTP server refused the login", "535 5.7.8 Authentication credentials invalid"}}),
    [](const ::testing::TestParamInfo<GreetingCase>& info) {
        return std::string(info.param.name);
    });

struct BatchCase {
    size_t recipients;
    size_t batchLimit;
    std::vector<size_t> transactions;  // recipients per transaction
};

void PrintTo(const BatchCase& c, std::ostream* out) {
    *out << c.recipients << " at " << c.batchLimit;
}

class SmtpBatches : public SmtpClientRemote, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(SmtpBatches, OneTransactionPerBatchOnOneConnection) {
    const BatchCase& c = GetParam();
    SmtpCaptureServer& server = StartServer({});
    SmtpClient client(Settings(server.Port()));
    Strings recipients = Recipients(c.recipients);

    BatchResult result = client.SendViaSMTP(kSender, message_, recipients, c.batchLimit);

    EXPECT_EQ(result.delivered, c.recipients);
    EXPECT_EQ(result.failures, 0u);
    // The batches follow each other on one connection, RSET before each later one.
    EXPECT_EQ(server.Connections(), 1);
    Strings commands = server.Commands(1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RSET"),
              static_cast<long>(c.transactions.size() - 1));
    EXPECT_EQ(commands.back(), "QUIT");
    std::vector<CapturedMessage> messages = server.Messages();
    ASSERT_EQ(messages.size(), c.transactions.size());
    Strings received;
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].recipients.size(), c.transactions[i]);
        received.insert(received.end(), messages[i].recipients.begin(),
                        messages[i].recipients.end());
    }
    EXPECT_EQ(received, recipients);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmtpBatches,
                         ::testing::Values(BatchCase{120, 50, {50, 50, 20}},
                                           BatchCase{40, 50, {40}}, BatchCase{3, 0, {3}}));

// What becomes of each recipient of one batch, and the problem the delivery queue shows
// beside those that wait: a 5xx reply is final, a 4xx reply or no server waits.
struct FateCase {
    const char* name;
    Strings refused;   // answered 550
    Strings deferred;  // answered 451 once
    bool serverAway;   // nothing listens on the port
    Strings batch;
    std::vector<RecipientFate> fates;
    std::string problemNames;  // a piece of the problem
    Strings received;          // the one transaction's recipients; empty: none
};

void PrintTo(const FateCase& c, std::ostream* out) {
    *out << c.name;
}

class SmtpFates : public SmtpClientRemote, public ::testing::WithParamInterface<FateCase> {};

TEST_P(SmtpFates, EachRecipientDeliveredRefusedOrWaiting) {
    const FateCase& c = GetParam();
    CaptureOptions options;
    options.refuseRecipients = c.refused;
    options.deferRecipientsOnce = c.deferred;
    SmtpCaptureServer& server = StartServer(options);
    uint16_t port = c.serverAway ? test::FreeLoopbackPort() : server.Port();
    SmtpClient client(Settings(port));

    BatchOutcome outcome = client.DeliverBatch(kSender, message_, c.batch);

    EXPECT_EQ(outcome.fates, c.fates);
    EXPECT_NE(outcome.problem.find(c.problemNames), std::string::npos) << outcome.problem;
    std::vector<CapturedMessage> messages = server.Messages();
    if (c.received.empty()) {
        EXPECT_EQ(messages.size(), 0u);
    } else {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].recipients, c.received);
    }
}

using enum RecipientFate;
INSTANTIATE_TEST_SUITE_P(Cases, SmtpFates,
                         ::testing::Values(FateCase{"RefusedThenDeferred",
                                                    {"b@x.test"},
                                                    {"c@x.test"},
                                                    false,
                                                    {"a@x.test", "b@x.test", "c@x.test"},
                                                    {kDelivered, kRefused, kWaiting},
                                                    "451 4.3.0 <c@x.test>",
                                                    {"a@x.test"}},
                                           FateCase{"DeferredThenRefused",
                                                    {"b@x.test"},
                                                    {"a@x.test"},
                                                    false,
                                                    {"a@x.test", "b@x.test"},
                                                    {kWaiting, kRefused},
                                                    "451 4.3.0 <a@x.test>",
                                                    {}},
                                           FateCase{"RefusedOnly",
                                                    {"a@x.test"},
                                                    {},
                                                    false,
                                                    {"a@x.test", "b@x.test"},
                                                    {kRefused, kDelivered},
                                                    "550 5.1.1 <a@x.test>",
                                                    {"b@x.test"}},
                                           FateCase{"ServerAway",
                                                    {},
                                                    {},
                                                    true,
                                                    {"a@x.test", "b@x.test"},
                                                    {kWaiting, kWaiting},
                                                    "127.0.0.1",
                                                    {}}),
                         [](const ::testing::TestParamInfo<FateCase>& info) {
                             return std::string(info.param.name);
                         });

struct BodyCase {
    const char* name;
    std::string file;
    std::string received;  // what the server has after removing the dot-stuffing
};

void PrintTo(const BodyCase& c, std::ostream* out) {
    *out << c.name;
}

class SmtpBody : public SmtpClientRemote, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(SmtpBody, ArrivesAsWritten) {
    const BodyCase& c = GetParam();
    test::WriteFile(message_, c.file);
    SmtpCaptureServer& server = StartServer({});
    SmtpClient client(Settings(server.Port()));

    EXPECT_EQ(client.SendToServer(kSender, message_, {"a@x.test"}), 1u);

    std::vector<CapturedMessage> messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, c.received);
}

// 8190 bytes in lines the server takes (at most 1000 characters each); with CR LF after
// them, the next line starts exactly at the second block of the message file.
std::string BlockFill() {
    std::string fill;
    for (int i = 0; i < 81; ++i) fill += std::string(98, 'x') + "\r\n";
    return fill + std::string(90, 'x');
}
const std::string kBlockFill = BlockFill();

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpBody,
    ::testing::Values(
        BodyCase{"NoLineEndAtTheEnd", "Subject: a\r\n\r\nlast line",
                 "Subject: a\r\n\r\nlast line\r\n"},
        BodyCase{"Empty", "", ""},
        BodyCase{"CarriageReturnLast", "Subject: a\r\n\r\nend\r", "Subject: a\r\n\r\nend\r\n"},
        BodyCase{"LeadingDots", ".\r\n..two\r\n.three\r\nmid.dle\r\n.",
                 ".\r\n..two\r\n.three\r\nmid.dle\r\n.\r\n"},
        BodyCase{"BareLineFeeds", "a\nb\r\n.c\n\n", "a\r\nb\r\n.c\r\n\r\n"},
        BodyCase{"DotAtABlockStart", kBlockFill + "\r\n.\r\nafter\r\n",
                 kBlockFill + "\r\n.\r\nafter\r\n"},
        BodyCase{"LineEndAcrossBlocks", kBlockFill + "x\r\n.y\n", kBlockFill + "x\r\n.y\r\n"},
        BodyCase{"BareLineFeedAtABlockStart", kBlockFill + "xx\n.z", kBlockFill + "xx\r\n.z\r\n"},
        // A list passes a bare CR on as it came; on the wire it ends its line, so the dot
        // after it is doubled and cannot end the data early.
        BodyCase{"BareCarriageReturns", "a\rb\r.c\r\r\n", "a\r\nb\r\n.c\r\n\r\n"},
        BodyCase{"BareCarriageReturnAtABlockEnd", kBlockFill + "x\r.z",
                 kBlockFill + "x\r\n.z\r\n"}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// A message file that cannot be read is never half sent: no connection is made, the log
// says why, and no other address is tried for it.
TEST_F(SmtpClientRemote, UnreadableMessageFileSendsNothing) {
    SmtpCaptureServer& server = StartServer({});
    SmtpClient client(Settings(server.Port()));
    const IpAddress local = Loopback("127.0.0.1");

    // Reading this process's memory at offset 0 fails: a read error, not an empty file.
    EXPECT_EQ(client.SendToAddresses(kSender, "/proc/self/mem", {"a@x.test"}, {local, local}), 0u);
    EXPECT_EQ(client.SendToAddresses(kSender, dir_ / "missing.msg", {"a@x.test"}, {local}), 0u);

    EXPECT_TRUE(server.Transcript().empty());
    EXPECT_TRUE(Logged("Message file /proc/self/mem cannot be read; nothing sent"));
    EXPECT_TRUE(LogContains("missing.msg cannot be read"));
}

// An address that could end the command line and smuggle in a command of its own is not
// sent; the other recipients get the message.
TEST_F(SmtpClientRemote, AddressesThatCouldCarryCommandsAreNotSent) {
    SmtpCaptureServer& server = StartServer({});
    SmtpClient client(Settings(server.Port()));

    BatchResult result = client.SendViaSMTP(
        kSender, message_, {"a@x.test", "b@x.test>\r\nRSET\r\nRCPT TO:<c@x.test", "d@x.test"}, 50);

    EXPECT_EQ(result.delivered, 2u);
    EXPECT_EQ(result.failures, 1u);
    EXPECT_EQ(server.Commands(1), (Strings{"EHLO vorna.test", "MAIL owner@vorna.test",
                                           "RCPT a@x.test", "RCPT d@x.test", "DATA", "QUIT"}));
    EXPECT_TRUE(LogContains("Recipient address refused before sending: b@x.test>??RSET"));

    EXPECT_EQ(client.SendToServer("x@y\nRSET", message_, {"a@x.test"}), 0u);
    EXPECT_EQ(server.Connections(), 1);
}

// The empty sender goes out as "<>", an address already in brackets is not wrapped again.
TEST_F(SmtpClientRemote, EnvelopeAddressesAreBracketedOnce) {
    SmtpCaptureServer& server = StartServer({});
    SmtpClient client(Settings(server.Port(), 2));

    EXPECT_EQ(client.SendToServer("<>", message_, {"<a@x.test>", "b@x.test"}), 2u);

    EXPECT_TRUE(Logged("> MAIL FROM:<>"));
    EXPECT_TRUE(Logged("> RCPT TO:<a@x.test>"));
    EXPECT_TRUE(Logged("> RCPT TO:<b@x.test>"));
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(server.Messages()[0].sender, "<>");
}

}  // namespace
}  // namespace vorna
