// The last stage of an outgoing message: a Date and a unique Message-ID where it has none,
// the keys of its author's domain (else the mail domain's) signing it, and a message that
// cannot be read never taken for an empty one.
#include "delivery/outgoing_message.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/dkim_keys.h"
#include "support/dkim_verifier.h"
#include "support/test_support.h"

namespace vorna {
namespace {

TEST(OutgoingMessage, ADateAndAMessageIdAreAddedOnlyWhereMissing) {
    test::TempDir dir;
    GlobalSettings settings;
    settings.mailDomain = "lists.example.org";
    struct Case {
        const char* message;
        bool wantsDate;
        bool wantsId;
    };
    for (const Case& c : {
             Case{"From: a@example.org\r\nSubject: s\r\n\r\nb\r\n", true, true},
             Case{"From: a@example.org\r\nDATE: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nb\r\n",
                  false, true},
             Case{"message-id: <x@y>\r\nFrom: a@example.org\r\n\r\nb\r\n", true, false},
             // A Message-ID in the body is none.
             Case{"From: a@example.org\r\n\r\nMessage-ID: <x@y>\r\nDate: today\r\n", true, true},
         }) {
        test::WriteFile(dir / "m", c.message);
        OutgoingFields out;
        std::string problem;
        ASSERT_TRUE(CompleteAndSign(settings, dir / "m", out, problem)) << problem;
        EXPECT_EQ(out.fields.find("Date: ") != std::string::npos, c.wantsDate) << c.message;
        EXPECT_EQ(out.fields.find("Message-ID: <") != std::string::npos, c.wantsId) << c.message;
        EXPECT_FALSE(out.signed_);
        EXPECT_TRUE(out.signingProblem.empty());
    }
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.insert(NewMessageId("lists.example.org"));
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_NE(ids.begin()->find("@lists.example.org>"), std::string::npos) << *ids.begin();

    std::string problem;
    OutgoingFields out;
    EXPECT_FALSE(CompleteAndSign(settings, dir / "missing", out, problem));
    EXPECT_NE(problem.find("cannot be read"), std::string::npos);
}

TEST(OutgoingMessage, TheAuthorDomainsKeysSignElseTheMailDomainsAndAMissingKeyIsSaid) {
    test::TempDir dir;
    std::string problem;
    test::WriteFile(dir / "list.key", *NewDkimPrivateKey(DkimAlgorithm::kEd25519Sha256, problem));
    test::WriteFile(dir / "author.key", *NewDkimPrivateKey(DkimAlgorithm::kEd25519Sha256, problem));
    GlobalSettings settings;
    settings.mailDomain = "lists.example.org";
    settings.dkimKeys = {{"lists.example.org", "l1", dir / "list.key"},
                         {"example.com", "a1", dir / "author.key"},
                         {"example.com", "gone", dir / "missing.key"}};
    struct Case {
        const char* from;
        const char* signingDomain;
        bool problemSaid;
    };
    for (const Case& c : {Case{"Someone <x@example.net>", "d=lists.example.org", false},
                          Case{"x@EXAMPLE.com", "d=example.com", true}, Case{"", "", true}}) {
        std::string message = std::string(*c.from ? "From: " : "") + c.from + "\r\n\r\nbody\r\n";
        test::WriteFile(dir / "m", message);
        OutgoingFields out;
        ASSERT_TRUE(CompleteAndSign(settings, dir / "m", out, problem)) << problem;
        // A message without From (none Vorna writes) cannot be signed: it goes out unsigned.
        bool signs = *c.signingDomain != '\0';
        EXPECT_EQ(out.signed_, signs) << c.from;
        EXPECT_EQ(out.fields.rfind("DKIM-Signature: ", 0) == 0, signs);
        if (signs) {
            EXPECT_NE(out.fields.find(c.signingDomain), std::string::npos) << out.fields;
        }
        EXPECT_EQ(!out.signingProblem.empty(), c.problemSaid) << out.signingProblem;
    }
}

// The signature covers the message as the SMTP hop sends it: bare CR and LF line ends and a
// last line without its end are signed as CR LF, so a list that passes such bytes on
// unchanged still sends mail that verifies.
TEST(OutgoingMessage, LineEndsAreSignedAsTheWireCarriesThem) {
    std::string why = test::DkimVerifier::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    std::string problem;
    std::string pem = *NewDkimPrivateKey(DkimAlgorithm::kRsaSha256, problem);
    test::WriteFile(dir / "k.key", pem);
    GlobalSettings settings;
    settings.mailDomain = "example.org";
    settings.dkimKeys = {{"example.org", "s1", dir / "k.key"}};
    std::map<std::string, std::string> messages;
    for (const auto& [name, message] : std::map<std::string, std::string>{
             {"barecr", "From: a@example.org\r\nSubject: s\r\n\r\none\rtwo\r\n"},
             {"barelf", "From: a@example.org\nSubject: s\n\none\ntwo\n"},
             {"noend", "From: a@example.org\r\nSubject: s\r\n\r\nlast line"},
             {"crthenlf", "From: a@example.org\r\nSubject: s\r\n\r\none\r\r\n"}}) {
        test::WriteFile(dir / name, message);
        OutgoingFields out;
        ASSERT_TRUE(CompleteAndSign(settings, dir / name, out, problem)) << problem;
        ASSERT_TRUE(out.signed_) << out.signingProblem;
        messages[name] = out.fields + message;
    }
    std::string output;
    auto verdicts = test::DkimVerifier().Verify(
        dir.Path(), {{"s1._domainkey.example.org", DkimPublicRecord(pem)}}, messages, output);
    for (const auto& [name, message] : messages) {
        ASSERT_EQ(verdicts[name].size(), 1u) << name << "\n" << output;
        EXPECT_TRUE(verdicts[name][0].dkimpy) << verdicts[name][0].line;
        EXPECT_TRUE(verdicts[name][0].opendkim) << verdicts[name][0].line;
    }
}

}  // namespace
}  // namespace vorna
