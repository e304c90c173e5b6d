// DKIM signing and keys: signatures made here verify with dkimpy and OpenDKIM for any line
// ends and header shapes, name the signed fields once more than present, and keys are
// checked against what DNS would publish.
#include <gtest/gtest.h>

#include "crypto/dkim_keys.h"
#include "crypto/dkim_signer.h"
#include "support/dkim_verifier.h"
#include "support/test_support.h"

namespace vorna {
namespace {

// Returns a fresh private key in PEM form for the given algorithm. If generation fails, it records
// a test failure with the reason and returns an empty string, so the failure shows at this point
// rather than as a baffling signing error later.
std::string NewKey(DkimAlgorithm algorithm) {
    std::string problem;
    std::optional<std::string> pem = NewDkimPrivateKey(algorithm, problem);
    EXPECT_TRUE(pem) << problem;
    return pem.value_or("");
}

// Feeds the message to the signer in 7-byte pieces, so header names, field values and CR LF pairs
// fall across separate Feed calls. The first refused piece gives nullopt. Otherwise Finish's
// result is returned, which callers put in front of the message.
std::optional<std::string> Sign(const std::vector<DkimSigningKey>& keys,
                                const std::string& message) {
    DkimSigner signer(keys);
    // In uneven pieces, as a file is read.
    for (size_t pos = 0; pos < message.size(); pos += 7)
        if (!signer.Feed(std::string_view(message).substr(pos, 7))) return std::nullopt;
    return signer.Finish();
}

// Drops every space, tab, CR and LF first, so a folded field reads as one flat line. It then looks
// for ";tag=", so only tags after a semicolon are found. For example, "DKIM-Signature: v=1;
// h=From:To" with tag "h" gives "From:To". For the last tag, find returns npos and substr stops at
// the end. A missing tag gives an empty string.
std::string TagOf(const std::string& field, const std::string& tag) {
    std::string flat;
    for (char c : field)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') flat += c;
    size_t at = flat.find(";" + tag + "=");
    if (at == std::string::npos) return {};
    at += tag.size() + 2;
    return flat.substr(at, flat.find(';', at) - at);
}

TEST(DkimSigner, MessagesOfEveryShapeVerifyWithBothVerifiersForBothAlgorithms) {
    // Unavailable returns a reason when the external verifiers cannot run; an empty reason means
    // both can, and the test goes ahead.
    std::string why = test::DkimVerifier::Unavailable();
    if (why.empty() == false) GTEST_SKIP() << why;
    // Each message gets one signature per key, so every message should come back with exactly two
    // verdicts.
    std::vector<DkimSigningKey> keys{
        {"example.org", "rsa1", DkimAlgorithm::kRsaSha256, NewKey(DkimAlgorithm::kRsaSha256)},
        {"example.org", "ed1", DkimAlgorithm::kEd25519Sha256,
         NewKey(DkimAlgorithm::kEd25519Sha256)}};
    // These shapes cover bare LF line ends with trailing blanks, folded fields, an empty body, and
    // 8-bit bytes with a lone dot line.
    std::map<std::string, std::string> shapes{
        {"crlf", "From: A <a@example.org>\r\nTo: b@example.net\r\nSubject: hi\r\n\r\nbody\r\n"},
        {"lf", "From: A <a@example.org>\nTo: b@example.net\nSubject: hi\n\nbody  \n\n\n"},
        {"folded",
         "From: \"Doe, A\"\r\n  <a@example.org>\r\nSubject: a\r\n\tlong   subject\r\n"
         "List-Id: <friends.example.org>\r\nX-Other: x\r\n\r\nline\r\n\r\n"},
        {"nobody", "From: a@example.org\r\nSubject: empty\r\n\r\n"},
        {"eightbit", "From: a@example.org\r\nSubject: \xc3\xa9t\xc3\xa9\r\n\r\n\xc3\xa9\r\n.\r\n"},
    };
    // The records are keyed by the DNS name a verifier would look up for each domain and selector.
    std::map<std::string, std::string> records;
    for (const DkimSigningKey& k : keys)
        records[DkimRecordName(k.domain, k.selector)] = DkimPublicRecord(k.privateKeyPem);
    std::map<std::string, std::string> signedMessages;
    for (const auto& [name, message] : shapes) {
        std::optional<std::string> fields = Sign(keys, message);
        ASSERT_TRUE(fields) << name;
        signedMessages[name] = *fields + message;
    }
    test::TempDir dir;
    std::string output;
    auto verdicts = test::DkimVerifier().Verify(dir.Path(), records, signedMessages, output);
    for (const auto& [name, message] : shapes) {
        ASSERT_EQ(verdicts[name].size(), 2u) << name << "\n" << output;
        for (const test::SignatureVerdict& v : verdicts[name]) {
            EXPECT_TRUE(v.dkimpy) << v.line;
            EXPECT_TRUE(v.opendkim) << v.line;
        }
    }
}

// The example of RFC 6376 section 3.4.5, and the edges of relaxed canonicalisation.
TEST(DkimCanonicalisation, RelaxedFormsAsRfc6376ShowsThem) {
    EXPECT_EQ(RelaxedHeaderField("A: X"), "a:X");
    // The name is lowercased and the blanks around its colon go. The folding CR LF and the tab
    // become one space, and trailing blanks are dropped: "B : Y\t\r\n\tZ  " becomes "b:Y Z".
    EXPECT_EQ(RelaxedHeaderField("B : Y\t\r\n\tZ  "), "b:Y Z");
    // Only the blanks right after the name's colon go; a colon in the value is text.
    EXPECT_EQ(RelaxedHeaderField("h: a:\r\n\tb: c"), "h:a: b: c");
    // A leading blank stays and runs of blanks inside a line become one space. Line-end blanks go,
    // and the trailing empty lines collapse into the single CR LF of the last line.
    EXPECT_EQ(RelaxedBody(" C \r\nD \t E\r\n\r\n\r\n"), " C\r\nD E\r\n");
    struct Case {
        std::string body;
        std::string relaxed;
    };
    for (const Case& c : {
             Case{"", ""}, Case{"\r\n\r\n", ""},    // only empty lines: nothing
             Case{"last line", "last line\r\n"},    // a last line gets its end
             Case{"a\n\nb  \n", "a\r\n\r\nb\r\n"},  // LF counts as a line end
             Case{"\t \r\nx\r\n", "\r\nx\r\n"},     // a blank line inside stays
             Case{"x\r\n \t\r\n\r\n", "x\r\n"},     // blank lines at the end go
         })
        EXPECT_EQ(RelaxedBody(c.body), c.relaxed) << c.body;
}

TEST(DkimSigner, SignsTheListedFieldsAndNamesTheOverSignedOnesOnceMore) {
    std::vector<DkimSigningKey> keys{{"example.org", "ed1", DkimAlgorithm::kEd25519Sha256,
                                      NewKey(DkimAlgorithm::kEd25519Sha256)}};
    // Received and X-Other are in the message, but the last check expects neither in h=.
    std::optional<std::string> field =
        Sign(keys,
             "Received: by x\r\nFrom: a@example.org\r\nTo: b@example.net\r\nSubject: s\r\n"
             "Message-ID: <1@example.org>\r\nList-Id: <l.example.org>\r\nX-Other: 1\r\n\r\nb\r\n");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->rfind("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;", 0), 0u)
        << *field;
    // The field starts with text, so no LF is at position 0 and at - 1 never underflows.
    for (size_t at = 0; (at = field->find('\n', at)) != std::string::npos; ++at)
        EXPECT_EQ((*field)[at - 1], '\r') << "every line ends in CR LF";
    EXPECT_EQ(field->substr(field->size() - 2), "\r\n");
    // The list is wrapped in colons so that the first and last names match ":name:" too. Each
    // search restarts at at + 1, so neighbours that share a colon are both counted: ":From:From:"
    // matches at 0 and at 5.
    std::string h = ":" + TagOf(*field, "h") + ":";
    auto count = [&](const std::string& name) {
        int n = 0;
        for (size_t at = h.find(":" + name + ":"); at != std::string::npos;
             at = h.find(":" + name + ":", at + 1))
            ++n;
        return n;
    };
    // Present once, named twice: nobody can add a second one unseen.
    EXPECT_EQ(count("From") + count("from"), 2) << h;
    EXPECT_EQ(count("Subject") + count("subject"), 2) << h;
    EXPECT_EQ(count("List-Id") + count("list-id"), 2) << h;
    // Absent, named once: nobody can add one.
    EXPECT_EQ(count("Cc") + count("cc"), 1) << h;
    EXPECT_EQ(count("List-Unsubscribe") + count("list-unsubscribe"), 1) << h;
    EXPECT_EQ(count("Message-ID") + count("message-id"), 1) << h;
    EXPECT_EQ(count("Received") + count("X-Other"), 0) << h;
}

TEST(DkimKeys, KeysThatCannotSignAreRefusedWithTheReason) {
    test::TempDir dir;
    struct Case {
        const char* name;
        const char* command;
        const char* reason;
    };
    // openssl makes each unusable key: a 512-bit RSA key is expected to be refused with "shorter",
    // and a P-256 EC key with "neither".
    for (const Case& c : {
             Case{"short", "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:512",
                  "shorter"},
             Case{"ec", "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256",
                  "neither"},
         }) {
        std::string path = dir / c.name;
        // The command must exit with 0 so that the key file exists before it is read.
        ASSERT_EQ(
            test::RunProgram(
                {"/bin/sh", "-c", std::string(c.command) + " -out " + path + " 2>/dev/null"}, {}),
            std::optional<int>(0));
        std::string problem;
        EXPECT_FALSE(ReadDkimKey(path, "example.org", "s", problem)) << c.name;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    }
    std::string problem;
    EXPECT_FALSE(ReadDkimKey(dir / "missing", "example.org", "s", problem));
    EXPECT_NE(problem.find("cannot be read"), std::string::npos) << problem;
    // A key the library generated itself must read back and be recognised as RSA.
    test::WriteFile(dir / "rsa", NewKey(DkimAlgorithm::kRsaSha256));
    std::optional<DkimSigningKey> key = ReadDkimKey(dir / "rsa", "example.org", "s", problem);
    ASSERT_TRUE(key) << problem;
    EXPECT_EQ(key->algorithm, DkimAlgorithm::kRsaSha256);
}

TEST(DkimKeys, TheZoneLineAndTheComparisonWithWhatDnsPublishes) {
    std::string rsa = NewKey(DkimAlgorithm::kRsaSha256);
    std::string ed = NewKey(DkimAlgorithm::kEd25519Sha256);
    std::string record = DkimPublicRecord(rsa);
    ASSERT_EQ(record.rfind("v=DKIM1; k=rsa; p=MII", 0), 0u) << record;
    EXPECT_EQ(DkimPublicRecord(ed).rfind("v=DKIM1; k=ed25519; p=", 0), 0u);
    // An Ed25519 public key is 32 bytes, which is 44 characters in base64 with padding.
    EXPECT_EQ(DkimPublicRecord(ed).size(), std::string("v=DKIM1; k=ed25519; p=").size() + 44);

    std::string line = DkimZoneLine("example.org", "s1", record);
    EXPECT_EQ(line.rfind("s1._domainkey.example.org. IN TXT \"v=DKIM1; k=rsa; p=", 0), 0u);
    // A TXT string holds 255 octets: the record comes in several, together the whole.
    std::string joined;
    // Each turn starts at an opening quote. The next opening quote is searched for after that
    // string's closing quote, so quotes are taken in open/close pairs.
    for (size_t open = line.find('"'); open != std::string::npos;
         open = line.find('"', line.find('"', open + 1) + 1)) {
        size_t close = line.find('"', open + 1);
        EXPECT_LE(close - open - 1, 255u);
        joined += line.substr(open + 1, close - open - 1);
    }
    EXPECT_EQ(joined, record);

    struct Case {
        std::string published;
        bool matches;
        const char* reason;
    };
    // p holds the base64 key value alone, reused below to build variant published records.
    std::string p = record.substr(record.find("p=") + 2);
    for (const Case& c : {
             // A blank inside p= and a missing v= or k= still match. Another RSA key, an Ed25519
             // key, an empty p= or a v= other than DKIM1 must each fail with the given reason.
             Case{record, true, ""},
             Case{"v=DKIM1; p=" + p.substr(0, 100) + " " + p.substr(100), true, ""},  // blanks
             Case{"k=rsa; p=" + p, true, ""},
             Case{DkimPublicRecord(NewKey(DkimAlgorithm::kRsaSha256)), false, "another"},
             Case{DkimPublicRecord(ed), false, "type ed25519"},
             Case{"v=DKIM1; k=rsa; p=", false, "revoked"},
             Case{"v=spf1 -all; p=" + p, false, "not DKIM1"},
         }) {
        std::string problem;
        EXPECT_EQ(DkimRecordMatches(c.published, rsa, problem), c.matches) << c.published;
        // The reason is checked only for mismatches; a match sets no expectation on problem.
        if (!c.matches) {
            EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        }
    }
}

}  // namespace
}  // namespace vorna
