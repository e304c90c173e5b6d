// The last stage of an outgoing message: a Date and a unique Message-ID where it has none,
// the keys of its author's domain (else the mail domain's) signing it, and a message that
// cannot be read never taken for an empty one.
#include "delivery/outgoing_message.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/dkim_keys.h"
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
        if (signs) EXPECT_NE(out.fields.find(c.signingDomain), std::string::npos) << out.fields;
        EXPECT_EQ(!out.signingProblem.empty(), c.problemSaid) << out.signingProblem;
    }
}

}  // namespace
}  // namespace vorna
