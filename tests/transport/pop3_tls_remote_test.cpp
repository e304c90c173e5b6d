// POP3 over TLS against real Dovecot servers on 127.0.0.1 with certificates of a test CA:
// STLS and implicit TLS fetch and delete as plain POP3 does, the password goes only
// inside TLS, "required" refuses a server without STLS, and the server's certificate is
// checked (unknown CA, another host name) unless TLSVerify is off.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/dovecot_server.h"
#include "support/starttls_stripper.h"
#include "support/test_certificates.h"
#include "transport/pop3_client.h"
#include "transport/pop3_fixture.h"

namespace vorna {
namespace {

using test::CertificateKind;
using test::DovecotServer;

constexpr const char* kUser = "member";
constexpr const char* kPassword = "pw-member";

int Count(const std::string& text, const std::string& piece) {
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

class Pop3TlsRemoteTest : public test::Pop3Fixture {
  protected:
    enum Server { kStls, kImplicit, kPlain, kOtherHost, kServerCount };

    static void SetUpTestSuite() {
        certificates_ = new test::TestCertificates;
        if (!certificates_->Make(&startError_)) return;
        struct Plan {
            Server server;
            CertificateKind kind;
            bool tls;
            bool implicit;
        } plans[] = {{kStls, CertificateKind::kGood, true, false},
                     {kImplicit, CertificateKind::kGood, true, true},
                     {kPlain, CertificateKind::kGood, false, false},
                     {kOtherHost, CertificateKind::kOtherHost, true, false}};
        for (const Plan& plan : plans) {
            auto* server = new DovecotServer;
            servers_[plan.server] = server;
            server->AddUser(kUser, kPassword);
            if (plan.tls)
                server->UseTls(certificates_->CertFile(plan.kind),
                               certificates_->KeyFile(plan.kind), plan.implicit);
            if (!server->Start(&startError_)) return;
        }
    }
    static void TearDownTestSuite() {
        for (DovecotServer*& server : servers_) {
            delete server;
            server = nullptr;
        }
        delete certificates_;
        certificates_ = nullptr;
    }
    void SetUp() override {
        Pop3Fixture::SetUp();
        ASSERT_TRUE(startError_.empty()) << startError_;
    }
    void TearDown() override {
        if (HasFailure()) {
            ADD_FAILURE() << "client log:\n" << LogText();
            for (DovecotServer* server : servers_) ADD_FAILURE() << server->LogText();
        }
        Pop3Fixture::TearDown();
    }

    POPClientSettings TlsSettingsFor(Server server, TlsMode mode, std::string name = "localhost") {
        POPClientSettings settings = Settings(servers_[server]->Port(), name);
        settings.tls.mode = mode;
        settings.tls.caFile = certificates_->CaFile();
        return settings;
    }
    static DovecotServer& ServerOf(Server server) { return *servers_[server]; }
    // Dovecot's log line of a successful login of kUser, with ", TLS" when inside TLS.
    static int Logins(Server server) {
        return Count(ServerOf(server).LogText(), "Login: user=<" + std::string(kUser) + ">");
    }
    static int TlsLogins(Server server) {
        std::string log = ServerOf(server).LogText();
        int count = 0;
        for (size_t at = log.find("Login: user=<member>"); at != std::string::npos;
             at = log.find("Login: user=<member>", at + 1)) {
            std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find(", TLS") != std::string::npos) ++count;
        }
        return count;
    }

    // Fetches and deletes what waits (one login); the contents in order.
    std::vector<std::string> FetchAll(POPClientSettings settings) {
        auto mailbox = NewPOPMailbox(std::move(settings));
        SetPOPLogin(*mailbox, kUser, kPassword);
        std::vector<std::string> contents;
        std::string file;
        while (FetchNextMessage(*mailbox, file)) {
            contents.push_back(test::ReadFile(file));
            // After the last deletion the dialogue has ended: one login per call.
            if (!DeleteFetchedMessage(*mailbox) || !mailbox->Connected()) break;
        }
        return contents;
    }

    static test::TestCertificates* certificates_;
    static DovecotServer* servers_[kServerCount];
    static std::string startError_;
};

test::TestCertificates* Pop3TlsRemoteTest::certificates_ = nullptr;
DovecotServer* Pop3TlsRemoteTest::servers_[kServerCount] = {};
std::string Pop3TlsRemoteTest::startError_;

// STLS after the greeting (name checked: "localhost") and implicit TLS (address literal
// checked as an IP address): both fetch and delete in order, and Dovecot saw the login
// inside TLS. No warning about a password in clear.
TEST_F(Pop3TlsRemoteTest, StlsAndImplicitTlsFetchAndDelete) {
    struct Case {
        Server server;
        TlsMode mode;
        const char* name;
    } cases[] = {{kStls, TlsMode::kStartTls, "localhost"},
                 {kStls, TlsMode::kRequired, "[127.0.0.1]"},
                 {kImplicit, TlsMode::kImplicit, "[127.0.0.1]"},
                 {kImplicit, TlsMode::kImplicit, "localhost"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(TlsModeName(c.mode)) + " " + c.name);
        int before = TlsLogins(c.server);
        ASSERT_TRUE(ServerOf(c.server).PlaceMessage(kUser, "Subject: one\n\n.dot\nbody\n"));
        ASSERT_TRUE(ServerOf(c.server).PlaceMessage(kUser, "Subject: two\n\nbody\n"));
        std::vector<std::string> got = FetchAll(TlsSettingsFor(c.server, c.mode, c.name));
        EXPECT_EQ(got, (std::vector<std::string>{"Subject: one\r\n\r\n.dot\r\nbody\r\n",
                                                 "Subject: two\r\n\r\nbody\r\n"}));
        EXPECT_EQ(ServerOf(c.server).MessageCount(kUser), 0u);
        EXPECT_EQ(TlsLogins(c.server), before + 1);
    }
    EXPECT_EQ(LogText().find("Warning"), std::string::npos) << LogText();
}

// "required" against a server without STLS: no USER, no PASS, the message stays, and the
// log tells why. "starttls" does the same unless ClearTextLogin allows the plain login,
// which is then warned about once for the server.
TEST_F(Pop3TlsRemoteTest, AServerWithoutStlsGetsNoPasswordUnlessAllowed) {
    ASSERT_TRUE(ServerOf(kPlain).PlaceMessage(kUser, "Subject: kept\n\nx\n"));
    int before = Logins(kPlain);
    EXPECT_TRUE(FetchAll(TlsSettingsFor(kPlain, TlsMode::kRequired)).empty());
    EXPECT_EQ(ServerOf(kPlain).MessageCount(kUser), 1u);
    EXPECT_NE(LogText().find("offers no STLS and POPTLS is \"required\": no login"),
              std::string::npos);
    EXPECT_TRUE(FetchAll(TlsSettingsFor(kPlain, TlsMode::kStartTls)).empty());
    EXPECT_EQ(ServerOf(kPlain).MessageCount(kUser), 1u);
    std::string port = std::to_string(ServerOf(kPlain).Port());
    EXPECT_EQ(Count(LogText(), "The POP3 server localhost:" + port +
                                   " offers no STLS: no password is sent without TLS "
                                   "(ClearTextLogin allows it); the mail waits on the server"),
              1);
    EXPECT_EQ(Logins(kPlain), before);

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(ServerOf(kPlain).PlaceMessage(kUser, "Subject: plain\n\ny\n"));
        POPClientSettings allowed = TlsSettingsFor(kPlain, TlsMode::kStartTls);
        allowed.tls.clearTextLogin = true;
        EXPECT_EQ(FetchAll(allowed).size(), round == 0 ? 2u : 1u);
    }
    EXPECT_EQ(Logins(kPlain), before + 2);
    EXPECT_EQ(Count(LogText(), "Warning: the password goes to the POP3 server localhost:" + port +
                                   " over a connection without TLS"),
              1);
}

// A man in the middle deletes STLS from the capabilities of a server that offers it: the
// client sends neither USER nor PASS through him and the message waits on the server.
// Only with ClearTextLogin does the password cross him, which shows that he would see it.
TEST_F(Pop3TlsRemoteTest, AManInTheMiddleDeletingStlsGetsNoPassword) {
    test::StartTlsStripper middle(test::StartTlsStripper::Protocol::kPop3, ServerOf(kStls).Port());
    ASSERT_TRUE(ServerOf(kStls).PlaceMessage(kUser, "Subject: secret\n\nz\n"));
    POPClientSettings settings = TlsSettingsFor(kStls, TlsMode::kStartTls);
    settings.server.port = middle.Port();

    EXPECT_TRUE(FetchAll(settings).empty());
    EXPECT_EQ(middle.Deleted(), 1);
    EXPECT_EQ(middle.ClientBytes().find(kPassword), std::string::npos) << middle.ClientBytes();
    EXPECT_EQ(middle.ClientBytes().find("USER"), std::string::npos) << middle.ClientBytes();
    EXPECT_EQ(ServerOf(kStls).MessageCount(kUser), 1u);
    EXPECT_NE(LogText().find("offers no STLS: no password is sent without TLS"), std::string::npos);

    settings.tls.clearTextLogin = true;
    EXPECT_EQ(FetchAll(settings).size(), 1u);
    EXPECT_NE(middle.ClientBytes().find(std::string("PASS ") + kPassword), std::string::npos);
}

// The certificate must chain to TLSCAFile (or the system's store, which does not know the
// test CA) and carry the server's name; with TLSVerify off either is accepted. A refusal
// logs OpenSSL's reason and sends no password.
TEST_F(Pop3TlsRemoteTest, CertificateChecks) {
    struct Case {
        Server server;
        const char* name;
        bool ownCa;
        bool verify;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {kStls, "localhost", false, true, "unable to get local issuer certificate"},
        {kOtherHost, "localhost", true, true, "hostname mismatch"},
        {kOtherHost, "[127.0.0.1]", true, true, "IP address mismatch"},
        {kOtherHost, "localhost", true, false, nullptr},
        {kStls, "localhost", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.ownCa ? " own CA" : " system CAs") +
                     (c.verify ? " verify" : " no verify"));
        ASSERT_TRUE(ServerOf(c.server).PlaceMessage(kUser, "Subject: c\n\nz\n"));
        POPClientSettings settings = TlsSettingsFor(c.server, TlsMode::kStartTls, c.name);
        if (!c.ownCa) settings.tls.caFile.clear();
        settings.tls.verify = c.verify;
        int before = Logins(c.server);
        std::string logBefore = LogText();
        std::vector<std::string> got = FetchAll(settings);
        std::string log = LogText().substr(logBefore.size());
        if (c.refusal == nullptr) {
            EXPECT_EQ(got.size(), 1u);
            EXPECT_EQ(Logins(c.server), before + 1);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(Logins(c.server), before);
            EXPECT_NE(log.find("TLS handshake failed: certificate refused: "), std::string::npos)
                << log;
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
            EXPECT_EQ(log.find(kPassword), std::string::npos);
            // Taken next time with the checks off: nothing is left behind.
            settings.tls.verify = false;
            EXPECT_EQ(FetchAll(settings).size(), 1u);
        }
        EXPECT_EQ(ServerOf(c.server).MessageCount(kUser), 0u);
    }
}

}  // namespace
}  // namespace vorna
