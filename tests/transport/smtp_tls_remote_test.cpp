// SMTP over TLS against Dovecot's submission service and aiosmtpd on 127.0.0.1 with
// certificates of a test CA: STARTTLS
// with EHLO again and AUTH only inside TLS, implicit TLS, "required" against a server
// without STARTTLS, the certificate checks, and servers that fail the handshake (the next
// address is tried, nothing hangs).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "delivery/delivery_queue.h"
#include "delivery/hand_off.h"
#include "platform/log.h"
#include "settings/global_settings.h"
#include "support/dovecot_server.h"
#include "support/smtp_capture.h"
#include "support/starttls_stripper.h"
#include "support/test_certificates.h"
#include "support/test_support.h"
#include "transport/encodings.h"
#include "transport/smtp_client.h"

namespace vorna {
namespace {

using test::CaptureOptions;
using test::CertificateKind;
using test::SmtpCaptureServer;
using Strings = std::vector<std::string>;

constexpr const char* kSender = "owner@vorna.test";
constexpr const char* kMessage = "Subject: hello\r\n\r\nA short post.\r\n";

class SmtpTlsRemote : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        certificates_ = new test::TestCertificates;
        if (!certificates_->Make(&certificateError_)) return;
    }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(certificateError_.empty()) << certificateError_;
        logContext_ = LogContextCreate();
        SetLogTargets(logContext_.get(), dir_ / "VORNA.LOG", 1);
        message_ = dir_ / "post.msg";
        test::WriteFile(message_, kMessage);
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "client log:\n" << LogText();
        SetLogTargets(logContext_.get(), "", 0);
        LogContextClose(logContext_);
    }

    SmtpCaptureServer& StartServer(CaptureOptions options,
                                   CertificateKind kind = CertificateKind::kGood) {
        options.certFile = certificates_->CertFile(kind);
        options.keyFile = certificates_->KeyFile(kind);
        servers_.push_back(std::make_unique<SmtpCaptureServer>());
        bool started = servers_.back()->Start(options);
        EXPECT_TRUE(started) << servers_.back()->Output();
        return *servers_.back();
    }

    SmtpClientSettings Settings(uint16_t port, TlsMode mode, bool auth = true) {
        SmtpClientSettings settings;
        settings.domain = "vorna.test";
        settings.server = "[127.0.0.1]";
        settings.port = port;
        settings.identity = LogIdentityCreate(logContext_.get(), "SmtpTls ");
        settings.greetingTimeoutSeconds = 2;
        settings.replyTimeoutSeconds = 5;
        settings.useSmtpAuth = auth;
        settings.userName = "vorna";
        settings.password = "s3cret pass";
        settings.tls.mode = mode;
        settings.tls.caFile = certificates_->CaFile();
        return settings;
    }

    // Dovecot's submission service with the user "vorna", relaying to relay.
    ::testing::AssertionResult StartSubmission(test::DovecotServer& submission,
                                               SmtpCaptureServer& relay, bool implicit) {
        if (!submission.AddUser("vorna", "s3cret pass"))
            return ::testing::AssertionFailure() << "no user";
        submission.UseTls(certificates_->CertFile(CertificateKind::kGood),
                          certificates_->KeyFile(CertificateKind::kGood), implicit);
        std::string error;
        if (!submission.Start(&error, "submission",
                              "hostname = localhost\nsubmission_relay_host = 127.0.0.1\n"
                              "submission_relay_port = " +
                                  std::to_string(relay.Port()) +
                                  "\nsubmission_relay_trusted = yes\n"))
            return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess();
    }

    size_t Send(const SmtpClientSettings& settings, const std::vector<const char*>& addresses) {
        std::vector<IpAddress> list;
        for (const char* a : addresses) list.push_back(LiteralAddress(a));
        return SmtpClient(settings).SendToAddresses(kSender, message_, {"a@x.test"}, list);
    }

    std::string LogText() {
        FlushLogFiles();
        return test::ReadFile(dir_ / "VORNA.LOG");
    }
    int LogCount(const std::string& piece) {
        std::string log = LogText();
        int count = 0;
        for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1))
            ++count;
        return count;
    }

    static test::TestCertificates* certificates_;
    static std::string certificateError_;
    test::TempDir dir_;
    LogContextPtr logContext_;
    std::string message_;
    std::vector<std::unique_ptr<SmtpCaptureServer>> servers_;
};

test::TestCertificates* SmtpTlsRemote::certificates_ = nullptr;
std::string SmtpTlsRemote::certificateError_;

const Strings kAfterLogin = {"MAIL owner@vorna.test", "RCPT a@x.test", "DATA", "QUIT"};

Strings Joined(Strings head, const Strings& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// STARTTLS after EHLO, EHLO again inside TLS, and only then AUTH: the server saw the AUTH
// inside TLS. Implicit TLS speaks TLS from the start. With "off" the offer is ignored.
TEST_F(SmtpTlsRemote, StartTlsAndImplicitTlsCarryTheAuth) {
    CaptureOptions offering;
    offering.tls = "starttls";
    offering.authLine = "PLAIN LOGIN";
    SmtpCaptureServer& starttls = StartServer(offering);
    CaptureOptions implicit = offering;
    implicit.tls = "implicit";
    SmtpCaptureServer& smtps = StartServer(implicit);

    EXPECT_EQ(Send(Settings(starttls.Port(), TlsMode::kStartTls), {"127.0.0.1"}), 1u);
    EXPECT_EQ(starttls.Commands(1), Joined({"EHLO vorna.test", "STARTTLS", "TLS", "EHLO vorna.test",
                                            "AUTH LOGIN vorna ok"},
                                           kAfterLogin));
    EXPECT_EQ(Send(Settings(starttls.Port(), TlsMode::kRequired), {"127.0.0.1"}), 1u);
    EXPECT_EQ(starttls.Commands(2).at(2), "TLS");

    EXPECT_EQ(Send(Settings(smtps.Port(), TlsMode::kImplicit), {"127.0.0.1"}), 1u);
    EXPECT_EQ(smtps.Commands(1),
              Joined({"TLS", "EHLO vorna.test", "AUTH LOGIN vorna ok"}, kAfterLogin));
    ASSERT_EQ(smtps.Messages().size(), 1u);
    EXPECT_EQ(smtps.Messages()[0].data, kMessage);
    EXPECT_EQ(LogCount("Warning"), 0);
    EXPECT_EQ(LogCount("TLS started with [127.0.0.1]"), 2);

    EXPECT_EQ(Send(Settings(starttls.Port(), TlsMode::kOff, false), {"127.0.0.1"}), 1u);
    EXPECT_EQ(starttls.Commands(3), Joined({"EHLO vorna.test"}, kAfterLogin));
}

// Dovecot's submission service, relaying to aiosmtpd: STARTTLS and implicit TLS, the login
// inside TLS as Dovecot's own log says, and the message relayed.
TEST_F(SmtpTlsRemote, DovecotSubmissionOverStartTlsAndImplicitTls) {
    SmtpCaptureServer& relay = StartServer({});
    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "implicit" : "starttls");
        test::DovecotServer submission;
        ASSERT_TRUE(StartSubmission(submission, relay, implicit));
        SmtpClientSettings settings =
            Settings(submission.Port(), implicit ? TlsMode::kImplicit : TlsMode::kRequired);
        settings.server = "localhost";
        EXPECT_EQ(Send(settings, {"127.0.0.1"}), 1u) << submission.LogText();
        std::string log = submission.LogText();
        size_t login = log.find("Login: user=<vorna>");
        ASSERT_NE(login, std::string::npos) << log;
        EXPECT_NE(log.substr(login, log.find('\n', login) - login).find(", TLS"), std::string::npos)
            << log;
    }
    ASSERT_EQ(relay.Messages().size(), 2u);
    EXPECT_EQ(relay.Messages()[1].recipients, (Strings{"a@x.test"}));
    EXPECT_NE(relay.Messages()[1].data.find("A short post."), std::string::npos);
    EXPECT_EQ(LogCount("Warning"), 0);
}

// "required" against a server without STARTTLS: EHLO, then QUIT, nothing else; the log
// says why. "starttls" with a login to make does the same (the recipients wait), unless
// ClearTextLogin allows the plain password, which is then warned about once per server.
TEST_F(SmtpTlsRemote, AServerWithoutStartTlsGetsNoPasswordUnlessAllowed) {
    CaptureOptions plain;
    plain.authLine = "PLAIN";
    SmtpCaptureServer& server = StartServer(plain);

    EXPECT_EQ(Send(Settings(server.Port(), TlsMode::kRequired), {"127.0.0.1"}), 0u);
    EXPECT_EQ(server.Commands(1), (Strings{"EHLO vorna.test", "QUIT"}));
    EXPECT_TRUE(server.Messages().empty());
    std::string port = std::to_string(server.Port());
    EXPECT_EQ(LogCount("The SMTP server [127.0.0.1]:" + port +
                       " offers no STARTTLS and SMTPTLS is \"required\": nothing is sent"),
              1);

    BatchOutcome waiting =
        SmtpClient(Settings(server.Port(), TlsMode::kStartTls))
            .DeliverBatchTo(kSender, message_, {"a@x.test"}, {LiteralAddress("127.0.0.1")});
    EXPECT_EQ(waiting.Count(RecipientFate::kWaiting), 1u);
    EXPECT_EQ(server.Commands(2), (Strings{"EHLO vorna.test", "QUIT"}));
    EXPECT_EQ(waiting.problem, "The SMTP server [127.0.0.1]:" + port +
                                   " offers no STARTTLS: no password is sent without TLS "
                                   "(ClearTextLogin allows it); the mail waits");
    EXPECT_EQ(LogCount(waiting.problem), 1);

    SmtpClientSettings allowed = Settings(server.Port(), TlsMode::kStartTls);
    allowed.tls.clearTextLogin = true;
    for (int round = 0; round < 2; ++round) EXPECT_EQ(Send(allowed, {"127.0.0.1"}), 1u);
    EXPECT_EQ(server.Commands(3), Joined({"EHLO vorna.test", "AUTH PLAIN vorna ok"}, kAfterLogin));
    EXPECT_EQ(LogCount("Warning: the password goes to the SMTP server [127.0.0.1]:" + port +
                       " over a connection without TLS"),
              1);
    // Without a login to make, a server without STARTTLS gets the mail in plain text.
    EXPECT_EQ(Send(Settings(server.Port(), TlsMode::kStartTls, false), {"127.0.0.1"}), 1u);
}

// A man in the middle deletes STARTTLS from the EHLO reply of Dovecot's submission
// service: no AUTH and no password crosses him, nothing is relayed, the recipient waits.
// With ClearTextLogin the credentials do cross him, which shows that he would see them.
TEST_F(SmtpTlsRemote, AManInTheMiddleDeletingStartTlsGetsNoPassword) {
    SmtpCaptureServer& relay = StartServer({});
    test::DovecotServer submission;
    ASSERT_TRUE(StartSubmission(submission, relay, false));
    test::StartTlsStripper middle(test::StartTlsStripper::Protocol::kSmtp, submission.Port());
    SmtpClientSettings settings = Settings(middle.Port(), TlsMode::kStartTls);
    settings.server = "localhost";
    // AUTH LOGIN sends the password alone, AUTH PLAIN with the user name.
    const std::string password = Base64Encode("s3cret pass");
    const std::string credentials = Base64Encode(std::string("\0vorna\0s3cret pass", 19));

    BatchOutcome outcome = SmtpClient(settings).DeliverBatchTo(kSender, message_, {"a@x.test"},
                                                               {LiteralAddress("127.0.0.1")});
    EXPECT_EQ(outcome.Count(RecipientFate::kWaiting), 1u);
    EXPECT_GE(middle.Deleted(), 1);
    std::string seen = middle.ClientBytes();
    EXPECT_EQ(seen.find("AUTH"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(credentials), std::string::npos) << seen;
    EXPECT_EQ(seen.find(password), std::string::npos) << seen;
    EXPECT_EQ(seen.find("MAIL FROM"), std::string::npos) << seen;
    EXPECT_TRUE(relay.Messages().empty());

    settings.tls.clearTextLogin = true;
    EXPECT_EQ(SmtpClient(settings).SendToAddresses(kSender, message_, {"a@x.test"},
                                                   {LiteralAddress("127.0.0.1")}),
              1u)
        << submission.LogText();
    EXPECT_NE(middle.ClientBytes().find(password), std::string::npos) << middle.ClientBytes();
    EXPECT_EQ(relay.Messages().size(), 1u);
}

// A certificate refused after STARTTLS ends the connection: no fall-back to plain text,
// no AUTH, nothing sent; the reason is logged and the next address gets the batch.
TEST_F(SmtpTlsRemote, RefusedCertificateAfterStartTlsIsNoFallBack) {
    CaptureOptions offering;
    offering.tls = "starttls";
    offering.authLine = "PLAIN";
    SmtpCaptureServer& wrong = StartServer(offering, CertificateKind::kOtherHost);
    offering.host = "127.0.0.2";
    offering.port = wrong.Port();
    SmtpCaptureServer& right = StartServer(offering, CertificateKind::kGood);
    SmtpClientSettings settings = Settings(wrong.Port(), TlsMode::kStartTls);
    settings.server = "localhost";

    EXPECT_EQ(Send(settings, {"127.0.0.1", "127.0.0.2"}), 1u);
    // The server records STARTTLS only once its handshake completed: here it never did.
    EXPECT_EQ(wrong.Commands(1), (Strings{"EHLO vorna.test"}));
    EXPECT_TRUE(wrong.Messages().empty());
    EXPECT_EQ(right.Commands(1), Joined({"EHLO vorna.test", "STARTTLS", "TLS", "EHLO vorna.test",
                                         "AUTH PLAIN vorna ok"},
                                        kAfterLogin));
    EXPECT_EQ(LogCount("TLS with [127.0.0.1]:" + std::to_string(wrong.Port()) +
                       ": TLS handshake failed: certificate refused: hostname mismatch"),
              1);
    EXPECT_EQ(LogCount("Warning"), 0);
}

// Connections share the loaded trusted certificates, but a TLSCAFile written anew is read
// again: first it holds a certificate that did not sign the server's, then the test CA.
TEST_F(SmtpTlsRemote, ARewrittenCaFileIsReadAgain) {
    CaptureOptions implicit;
    implicit.tls = "implicit";
    SmtpCaptureServer& server = StartServer(implicit);
    SmtpClientSettings settings = Settings(server.Port(), TlsMode::kImplicit, false);
    settings.tls.caFile = dir_ / "trusted.pem";
    test::WriteFile(settings.tls.caFile,
                    test::ReadFile(certificates_->CertFile(CertificateKind::kSelfSigned)));
    EXPECT_EQ(Send(settings, {"127.0.0.1"}), 0u);
    EXPECT_EQ(Send(settings, {"127.0.0.1"}), 0u);
    test::WriteFile(settings.tls.caFile, test::ReadFile(certificates_->CaFile()));
    EXPECT_EQ(Send(settings, {"127.0.0.1"}), 1u);
    EXPECT_EQ(LogCount("certificate refused: unable to get local issuer certificate"), 2);
}

// The hand-off of remote mode takes the TLS keys from the settings snapshot: SMTPTLS
// "implicit" with TLSCAFile reaches the server inside TLS.
TEST_F(SmtpTlsRemote, TheHandOffUsesTheTlsSettings) {
    CaptureOptions implicit;
    implicit.tls = "implicit";
    implicit.authLine = "PLAIN";
    SmtpCaptureServer& server = StartServer(implicit);
    EditSettings([&](GlobalSettings& s) {
        s.localMode = false;
        s.queueDirectory = dir_ / "queue/";  // of its own: tests run side by side
        s.mailDomain = "pushed.test";
        s.smtpServer = "[127.0.0.1]";
        s.smtpPort = server.Port();
        s.authOption = 1;
        s.psUsername = "vorna";
        s.psPassword = "s3cret pass";
        s.smtpTls = TlsMode::kImplicit;
        s.tlsCaFile = certificates_->CaFile();
    });
    InstallRemoteSender(std::make_shared<SmtpRemoteSender>());

    LogIdentity identity = LogIdentityCreate(logContext_.get(), "SmtpTls ");
    StartDeliveryQueue(logContext_.get(), identity);
    DeliveryResult result = DeliverToSet("", message_, {"a@x.test"}, 1, identity);
    bool sent = WaitForDeliveryQueue(30000);
    StopDeliveryQueue();

    InstallRemoteSender(nullptr);
    PublishSettings(GlobalSettings{});
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.waiting, 1u);
    EXPECT_EQ(server.Commands(1), (Strings{"TLS", "EHLO pushed.test", "AUTH PLAIN vorna ok",
                                           "MAIL <>", "RCPT a@x.test", "DATA", "QUIT"}));
}

struct CertificateCase {
    CertificateKind kind;
    const char* serverName;
    bool ownCa;
    bool verify;
    const char* refusal;  // nullptr: accepted
};

void PrintTo(const CertificateCase& c, std::ostream* out) {
    *out << static_cast<int>(c.kind) << " " << c.serverName << (c.ownCa ? " own CA" : " system")
         << (c.verify ? " verify" : " no verify");
}

class SmtpTlsCertificates : public SmtpTlsRemote,
                            public ::testing::WithParamInterface<CertificateCase> {};

// Implicit TLS with the certificate of each kind: a refused one fails the connection
// before EHLO with OpenSSL's reason in the log; with TLSVerify off it is accepted.
TEST_P(SmtpTlsCertificates, AreCheckedUnlessVerifyIsOff) {
    const CertificateCase& c = GetParam();
    CaptureOptions options;
    options.tls = "implicit";
    options.authLine = "PLAIN";
    SmtpCaptureServer& server = StartServer(options, c.kind);
    SmtpClientSettings settings = Settings(server.Port(), TlsMode::kImplicit);
    settings.server = c.serverName;
    if (!c.ownCa) settings.tls.caFile.clear();
    settings.tls.verify = c.verify;

    size_t accepted = Send(settings, {"127.0.0.1"});
    if (c.refusal == nullptr) {
        EXPECT_EQ(accepted, 1u);
        EXPECT_EQ(server.Messages().size(), 1u);
        return;
    }
    EXPECT_EQ(accepted, 0u);
    EXPECT_TRUE(server.Commands(1).empty());
    EXPECT_EQ(LogCount("Could not connect to the SMTP server"), 1);
    EXPECT_EQ(LogCount("TLS with [127.0.0.1]:" + std::to_string(server.Port()) +
                       ": TLS handshake failed: certificate refused: " + c.refusal),
              1)
        << LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SmtpTlsCertificates,
    ::testing::Values(
        CertificateCase{CertificateKind::kGood, "[127.0.0.1]", true, true, nullptr},
        CertificateCase{CertificateKind::kGood, "localhost", true, true, nullptr},
        CertificateCase{CertificateKind::kGood, "[127.0.0.1]", false, true,
                        "unable to get local issuer certificate"},
        CertificateCase{CertificateKind::kGood, "[127.0.0.2]", true, true, "IP address mismatch"},
        CertificateCase{CertificateKind::kOtherHost, "localhost", true, true, "hostname mismatch"},
        CertificateCase{CertificateKind::kOtherHost, "localhost", true, false, nullptr},
        CertificateCase{CertificateKind::kExpired, "localhost", true, true,
                        "certificate has expired"},
        CertificateCase{CertificateKind::kExpired, "localhost", true, false, nullptr},
        CertificateCase{CertificateKind::kSelfSigned, "localhost", true, true,
                        "self-signed certificate"},
        CertificateCase{CertificateKind::kSelfSigned, "localhost", false, false, nullptr}));

// A server that drops the connection inside the handshake and one that never answers it:
// each fails within the time-out, and the batch goes to the next address.
TEST_F(SmtpTlsRemote, BrokenHandshakesMoveToTheNextAddress) {
    CaptureOptions dropping;
    dropping.dropInHandshake = true;
    SmtpCaptureServer& dropper = StartServer(dropping);
    CaptureOptions silent;
    silent.silent = true;
    silent.host = "127.0.0.2";
    silent.port = dropper.Port();
    StartServer(silent);
    CaptureOptions working;
    working.tls = "implicit";
    working.host = "127.0.0.3";
    working.port = dropper.Port();
    SmtpCaptureServer& good = StartServer(working);

    SmtpClientSettings settings = Settings(dropper.Port(), TlsMode::kImplicit, false);
    settings.tls.verify = false;  // the server name is 127.0.0.1, the last address another
    settings.greetingTimeoutSeconds = 1;
    EXPECT_EQ(Send(settings, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}), 1u);
    EXPECT_EQ(good.Messages().size(), 1u);
    EXPECT_EQ(LogCount("Could not connect to the SMTP server"), 2);
    EXPECT_EQ(LogCount("TLS with [127.0.0.1]:"), 1);
    EXPECT_EQ(LogCount("TLS with [127.0.0.2]:" + std::to_string(dropper.Port()) +
                       ": TLS handshake failed: time-out"),
              1)
        << LogText();
}

}  // namespace
}  // namespace vorna
