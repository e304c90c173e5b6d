// Every kind of message the daemon sends (a list post, a notice to a non-member, a command
// reply, a confirmation request) goes out DKIM-signed by the keys of its domain, RSA and
// Ed25519 side by side, with a Message-ID and a Date, and both signatures verify with
// dkimpy and with OpenDKIM against the public keys a private dnsmasq serves: as the
// forward files the daemon writes, and after vorna-companion run sent them over SMTP.
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/dkim_keys.h"
#include "support/command_mail.h"
#include "support/dkim_verifier.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

class DkimSigning : public test::CommandMailDaemon {
  protected:
    void SetUp() override {
        CommandMailDaemon::SetUp();
        std::string why = test::DkimVerifier::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        std::filesystem::create_directories(dir_ / "dkim");
        for (auto [selector, algorithm] : {std::pair{"rsa1", DkimAlgorithm::kRsaSha256},
                                           std::pair{"ed1", DkimAlgorithm::kEd25519Sha256}}) {
            std::string problem;
            std::optional<std::string> pem = NewDkimPrivateKey(algorithm, problem);
            ASSERT_TRUE(pem) << problem;
            test::WriteFile(dir_ / ("dkim/" + std::string(selector) + ".key"), *pem);
            records_[DkimRecordName("example.org", selector)] = DkimPublicRecord(*pem);
        }
        Text("$SYS", "DKIMKeys", "example.org rsa1 dkim/rsa1.key; example.org ed1 dkim/ed1.key");
        Members("friends", "Members",
                {{"alice@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
        ASSERT_TRUE(ConfigWriteVar(store_, "friends", "Nonsub", uint8_t{1}));
        Flag("friends", "RequireConfirmation", true);
    }

    // A post, a non-member's post (a notice), HELP and SUBSCRIBE (a confirmation request).
    void SendEveryKind() {
        server_->StoreMessage(
            "friends", Post("Alice <alice@example.org>", "friends@example.org", "hello"), false);
        server_->StoreMessage("friends",
                              Post("Eve <eve@example.net>", "friends@example.org", "spam?"), false);
        server_->StoreMessage("lists", Message("carol@example.net", "help", "HELP"), false);
        server_->StoreMessage("lists", Message("dave@example.net", "join", "SUBSCRIBE friends"),
                              false);
        server_->PostReceived();
    }

    // The kind of a message by its recipient.
    static std::string KindFor(const std::vector<std::string>& recipients) {
        if (recipients.size() == 2) return "post";
        if (recipients == std::vector<std::string>{"eve@example.net"}) return "notice";
        if (recipients == std::vector<std::string>{"carol@example.net"}) return "reply";
        if (recipients == std::vector<std::string>{"dave@example.net"}) return "confirmation";
        return "unexpected";
    }

    void ExpectSignedAndVerified(const std::map<std::string, std::string>& messages) {
        ASSERT_EQ(messages.size(), 4u) << Output();
        for (const auto& [kind, message] : messages) {
            EXPECT_NE(message.find("\r\nMessage-ID: <"), std::string::npos) << kind << message;
            EXPECT_NE(message.find("\nDate: "), std::string::npos) << kind << message;
            EXPECT_EQ(message.rfind("DKIM-Signature: ", 0), 0u) << kind << ": signed first";
        }
        std::string output;
        auto verdicts = test::DkimVerifier().Verify(dir_.Path(), records_, messages, output);
        for (const auto& [kind, message] : messages) {
            const std::vector<test::SignatureVerdict>& v = verdicts[kind];
            ASSERT_EQ(v.size(), 2u) << kind << "\n" << output;
            EXPECT_EQ(v[0].algorithm, "rsa-sha256") << v[0].line;
            EXPECT_EQ(v[1].algorithm, "ed25519-sha256") << v[1].line;
            for (const test::SignatureVerdict& s : v) {
                EXPECT_EQ(s.domain, "example.org") << s.line;
                EXPECT_TRUE(s.dkimpy) << kind << ": " << s.line;
                EXPECT_TRUE(s.opendkim) << kind << ": " << s.line;
            }
        }
    }

    std::map<std::string, std::string> records_;
};

TEST_F(DkimSigning, EveryKindOfForwardFileIsSignedWithBothKeysAndVerifies) {
    StartDaemon();
    SendEveryKind();
    std::vector<test::ForwardFile> files = server_->WaitForForwardFiles(4, 20s);
    std::map<std::string, std::string> messages;
    for (const test::ForwardFile& f : files) {
        std::string kind = KindFor(f.recipients);
        messages[kind] = f.message;
        // The list's own bounce address, never the null sender, for a post.
        if (kind == "post") {
            EXPECT_EQ(f.sender, "friends-bounces@example.org");
        }
    }
    ExpectSignedAndVerified(messages);
    StopDaemon();
}

TEST_F(DkimSigning, SignaturesStillVerifyAfterAnSmtpHop) {
    test::SmtpCaptureServer relay;
    ASSERT_TRUE(relay.Start(test::CaptureOptions{})) << relay.Output();
    Text("$SYS", "CompanionRelay", "[127.0.0.1]:" + std::to_string(relay.Port()));
    StartDaemon();
    test::ChildProcess run;
    ASSERT_TRUE(run.Start({test::BuiltProgram("vorna-companion"), "-C", dir_.Path(), "-T", "run"},
                          dir_.Path(), {{"VORNA_EVENTS", events_}}, dir_ / "companion.out"));
    SendEveryKind();
    auto end = std::chrono::steady_clock::now() + 20s;
    while (relay.Messages().size() < 4 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    std::map<std::string, std::string> messages;
    for (const test::CapturedMessage& m : relay.Messages()) {
        std::string kind = KindFor(m.recipients);
        messages[kind] = m.data;
        if (kind == "post") {
            EXPECT_EQ(m.sender, "friends-bounces@example.org");
        }
    }
    ExpectSignedAndVerified(messages);
    run.Signal(SIGTERM);
    (void)run.WaitForExit(10s);
    StopDaemon();
}

// A post its author's domain signed keeps that signature valid through a list that changes
// nothing in it (its From, its signed fields and its body go out as they came); through a
// list that tags the subject the author's signature breaks and the list's own ones verify.
TEST_F(DkimSigning, AnAuthorsSignatureSurvivesAListThatChangesNothing) {
    // The author's domain signs as a common signer does: dkimpy with its default fields.
    ASSERT_EQ(test::RunProgram({"/bin/sh", "-c",
                                "openssl genrsa -traditional -out \"$0\" 2048 2>/dev/null",
                                dir_ / "author.key"},
                               {}),
              std::optional<int>(0));
    records_[DkimRecordName("author.example", "a1")] =
        DkimPublicRecord(test::ReadFile(dir_ / "author.key"));
    for (const char* list : {"plain", "tagged"})
        Members(list, "Members",
                {{"ann@author.example", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
    Text("tagged", "Abbreviation", "tg");
    StartDaemon();
    for (const char* list : {"plain", "tagged"}) {
        std::string post = "From: \"Ann, of Author\" <ann@author.example>\r\n"
                           "To: " + std::string(list) + "@example.org\r\n"
                           "Subject: signed by my domain\r\n"
                           "Message-ID: <" + list + "@author.example>\r\n"
                           "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n"
                           "MIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                           "--b1\r\nContent-Type: text/plain\r\n\r\nHello  there.\r\n"
                           "--b1\r\nContent-Type: text/plain\r\nX-Part: no empty line follows\r\n"
                           "--b1--\r\n";
        test::WriteFile(dir_ / "unsigned.eml", post);
        std::string signature;
        ASSERT_EQ(test::RunProgram(
                      {"/usr/bin/python3", "-c",
                       "import dkim, sys\n"
                       "m = open(sys.argv[1], 'rb').read()\n"
                       "k = open(sys.argv[2], 'rb').read()\n"
                       "sys.stdout.buffer.write(dkim.sign(m, b'a1', b'author.example', k,"
                       " canonicalize=(b'relaxed', b'relaxed')))",
                       dir_ / "unsigned.eml", dir_ / "author.key"},
                      {}, 20s, &signature),
                  std::optional<int>(0))
            << signature;
        server_->StoreMessage(list, signature + post, false);
    }
    server_->PostReceived();
    std::map<std::string, std::string> messages;
    for (const test::ForwardFile& f : server_->WaitForForwardFiles(2, 20s))
        messages[f.message.find("[tg]") == std::string::npos ? "plain" : "tagged"] = f.message;
    ASSERT_EQ(messages.size(), 2u) << Output();
    std::string output;
    auto verdicts = test::DkimVerifier().Verify(dir_.Path(), records_, messages, output);
    for (const char* list : {"plain", "tagged"}) {
        const std::vector<test::SignatureVerdict>& v = verdicts[list];
        ASSERT_EQ(v.size(), 3u) << list << "\n" << output;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(v[i].domain, "example.org") << v[i].line;
            EXPECT_TRUE(v[i].dkimpy && v[i].opendkim) << list << ": " << v[i].line;
        }
        EXPECT_EQ(v[2].domain, "author.example") << v[2].line;
        bool survives = std::string(list) == "plain";
        EXPECT_EQ(v[2].dkimpy, survives) << list << ": " << v[2].line << "\n" << messages[list];
        EXPECT_EQ(v[2].opendkim, survives) << list << ": " << v[2].line;
    }
    StopDaemon();
}

}  // namespace
}  // namespace vorna
