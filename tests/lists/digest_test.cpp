// Digests through the local hand-off: only digest members receive one, with the exact
// header block and the archive file as body; lists without digest members, and lists
// being removed, send nothing.
#include "lists/digest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/dkim_keys.h"
#include "intake/mailbox.h"
#include "lists/header_rewrite.h"
#include "platform/dates.h"
#include "support/companion_server.h"
#include "support/dkim_verifier.h"
#include "support/list_fixture.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using test::ForwardFile;

// Fixture for sending digests through the local hand-off. SetUp points the event log at the test
// directory, roots the companion server at MailRoot, pins the clock and fills a list with four
// members. It then writes the archive each test sends. TearDown undoes the clock and the
// environment variable.
class Digest : public test::ListFixture {
  protected:
    Digest() : ListFixture("work") {}
    void SetUp() override {
        ListFixture::SetUp();
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        server_ = std::make_unique<test::CompanionServer>(dir_ / "MailRoot");
        test::UseLocalDelivery(dir_.Path() + "/MailRoot/");
        // A fixed moment, so the Date line that Head() renders matches the one the digest writes.
        when_.year = 2026;
        when_.month = 12;
        when_.day = 8;
        when_.hour = 0;
        when_.minute = 30;
        when_.zone = -60;
        // The hook captures this fixture, which is why TearDown must clear it.
        SetDateClock([this] { return when_; });
        list_.abbreviation = "tech";
        list_.errorsAddress = "tech-errors@example.org";
        // Only dora and dan carry kDigest; the first test expects exactly those two, in this
        // order, as recipients.
        list_.members->AddMember("alice@example.org", kOrdinaryMember);
        list_.members->AddMember("dora@example.org", kMayPost | kDigest);
        list_.members->AddMember("rita@example.org", kReceivesMail);
        list_.members->AddMember("dan@example.org", kDigest);
        archive_ = dir_ / "20261208.arc";
        test::WriteFile(archive_, kArchive);
    }
    void TearDown() override {
        // The clock lambda holds a pointer to this fixture, so it is cleared before the fixture
        // goes away.
        SetDateClock({});
        unsetenv("VORNA_EVENTS");
        ListFixture::TearDown();
    }
    // Builds the exact header block the digest must carry: list address in From and To, the given
    // charset and transfer encoding, then ListHeaders(list_) and the blank line. The archive text
    // follows directly as body.
    std::string Head(const std::string& charset, const std::string& encoding) {
        return "Date: " + FormatRFC822(when_) +
               "\r\nFrom: tech@example.org\r\nTo: tech@example.org\r\n"
               "Subject: Digest of the list tech\r\nMIME-version: 1.0\r\n"
               "Content-type: text/plain; charset=" +
               charset + "\r\nContent-transfer-encoding: " + encoding + "\r\n" +
               ListHeaders(list_) + "\r\n";
    }
    // The message without the Message-ID the hand-off put first (checked to be there).
    static std::string WithoutMessageId(const std::string& message) {
        // rfind with position 0 is a prefix test. If the message has no CRLF at all, it is
        // returned whole.
        EXPECT_EQ(message.rfind("Message-ID: <", 0), 0u) << message;
        size_t end = message.find("\r\n");
        return end == std::string::npos ? message : message.substr(end + 2);
    }
    // Nothing is left in the working directory.
    void ExpectClean() {
        // The delivery queue included: everything handed over leaves no entry behind.
        EXPECT_EQ(test::FilesUnder(dir_ / "work"), std::vector<std::string>{});
    }

    // Two posts separated by a "----" line, all ASCII, so the default declaration is us-ascii in
    // 7bit.
    static constexpr const char* kArchive =
        "From: ann@example.org\r\nSubject: one\r\n\r\nFirst.\r\n----\r\n"
        "From: bob@example.org\r\nSubject: two\r\n\r\nSecond.\r\n";
    DateTime when_;
    std::string archive_;
    std::unique_ptr<test::CompanionServer> server_;
};

TEST_F(Digest, OnlyDigestMembersGetOneWithTheExactHeadersAndTheArchiveAsBody) {
    // ListHeaders(list_) reads the same flag inside Head(), so expected and sent headers include
    // the RFC 2369 lines alike.
    list_.add2369Headers = true;
    EXPECT_TRUE(SendDigest(list_, archive_));
    std::vector<ForwardFile> sent = server_->TakeForwardFiles();
    ASSERT_EQ(sent.size(), 1u);
    // The envelope sender is the list's errors address, not the list address.
    EXPECT_EQ(sent[0].sender, "tech-errors@example.org");
    EXPECT_EQ(sent[0].recipients,
              (std::vector<std::string>{"dora@example.org", "dan@example.org"}));
    // The archive is all ASCII, and says so whatever the list's charset.
    EXPECT_EQ(WithoutMessageId(sent[0].message), Head("us-ascii", "7bit") + kArchive);
    ExpectClean();
}

// The digest declares what the archived posts hold.
struct DigestCharsetCase {
    const char* name;
    std::string archive;
    std::string listCharset;
    // Compared against the two header values joined as charset + "; " + encoding, e.g. "utf-8;
    // 8bit".
    std::string declared;  // "charset; encoding"
};

void PrintTo(const DigestCharsetCase& c, std::ostream* os) {
    *os << c.name;
}

class DigestCharsets : public Digest, public ::testing::WithParamInterface<DigestCharsetCase> {};

TEST_P(DigestCharsets, ContentTypeNamesWhatTheArchiveHolds) {
    const DigestCharsetCase& c = GetParam();
    list_.charset = c.listCharset;
    test::WriteFile(archive_, c.archive);
    EXPECT_TRUE(SendDigest(list_, archive_));
    std::vector<ForwardFile> sent = server_->TakeForwardFiles();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& m = sent[0].message;
    size_t type = m.find("Content-type: text/plain; charset=");
    size_t encoding = m.find("Content-transfer-encoding: ");
    ASSERT_TRUE(type != std::string::npos && encoding != std::string::npos) << m;
    // 34 is the length of "Content-type: text/plain; charset=" and 27 that of
    // "Content-transfer-encoding: ". The finds are case-sensitive, so they match the spelling
    // Head() uses.
    std::string charset = m.substr(type + 34, m.find("\r\n", type) - type - 34);
    std::string bits = m.substr(encoding + 27, m.find("\r\n", encoding) - encoding - 27);
    EXPECT_EQ(charset + "; " + bits, c.declared) << m;
    // The archive bytes must arrive unchanged at the end of the message, with no re-encoding of
    // the body.
    EXPECT_TRUE(m.ends_with(c.archive));
}

const std::string kUtf8Post =
    "From: ann@example.org\r\n\r\nGr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac\r\n";
const std::string kLatin1Post = "From: ann@example.org\r\n\r\nGr\xfc\xdf\x65\r\n";
// Two posts whose parts declare the same charset in different case and quoting; the PostsThatAgree
// case expects one lower-case name, so the comparison ignores both.
const std::string kKoi8Parts =
    "From: ivan@example.org\r\n\r\n--b\r\nContent-Type: text/plain; charset=KOI8-R\r\n\r\n"
    "\xf0\xd2\xc9\xd7\xc5\xd4\r\n--b--\r\n----\r\n"
    "From: olga@example.org\r\n\r\n--c\r\nContent-Type: text/plain; charset=\"koi8-r\"\r\n\r\n"
    "\xe4\xc1\r\n--c--\r\n";

// When posts disagree on their charset, or mix UTF-8 with other 8-bit text, the expected
// declaration falls back to the list's charset, or iso-8859-1 when that setting is empty.
INSTANTIATE_TEST_SUITE_P(
    Archives, DigestCharsets,
    ::testing::Values(
        DigestCharsetCase{"Ascii", "From: a@example.org\r\n\r\nplain\r\n", "iso-8859-1",
                          "us-ascii; 7bit"},
        DigestCharsetCase{"Utf8", kUtf8Post, "iso-8859-1", "utf-8; 8bit"},
        DigestCharsetCase{"Latin1UnderTheListsCharset", kLatin1Post, "iso-8859-1",
                          "iso-8859-1; 8bit"},
        DigestCharsetCase{"Latin1WithAnEmptyCharsetSetting", kLatin1Post, "", "iso-8859-1; 8bit"},
        DigestCharsetCase{"EightBitUnderTheListsOwnCharset", kLatin1Post, "windows-1252",
                          "windows-1252; 8bit"},
        DigestCharsetCase{"PostsThatAgree", kKoi8Parts, "iso-8859-1", "koi8-r; 8bit"},
        DigestCharsetCase{"PostsThatDisagree",
                          kKoi8Parts + "----\r\n" +
                              "Content-Type: text/plain; charset=iso-8859-5\r\n\r\n\xbf\r\n",
                          "iso-8859-1", "iso-8859-1; 8bit"},
        DigestCharsetCase{"Utf8AndLatin1Mixed", kUtf8Post + "----\r\n" + kLatin1Post, "iso-8859-1",
                          "iso-8859-1; 8bit"}),
    [](const ::testing::TestParamInfo<DigestCharsetCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(Digest, AnEmptyCharsetIsUsAsciiIn7Bit) {
    list_.charset = "";
    // Only the language changes the header block: the subject is translated and the rest stays as
    // in Head().
    list_.language = german_;
    EXPECT_TRUE(SendDigest(list_, archive_));
    std::vector<ForwardFile> sent = server_->TakeForwardFiles();
    ASSERT_EQ(sent.size(), 1u);
    std::string head = Head("us-ascii", "7bit");
    // 23 is the length of "Digest of the list tech".
    head.replace(head.find("Digest of the list tech"), 23, "Sammelnachricht der Liste tech");
    EXPECT_EQ(WithoutMessageId(sent[0].message), head + kArchive);
}

// A digest is signed like every message the list sends, and both signatures verify.
TEST_F(Digest, ADigestIsSignedAndVerifies) {
    // An empty string means both verifiers can run; otherwise the reason is reported as the skip
    // message.
    std::string why = test::DkimVerifier::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::map<std::string, std::string> records;
    std::vector<DkimKeyEntry> keys;
    // One RSA and one Ed25519 key, each written to a file named by its selector. The map holds
    // each public record under its DNS name, so verification needs no real lookup.
    for (auto [selector, algorithm] : {std::pair{"rsa1", DkimAlgorithm::kRsaSha256},
                                       std::pair{"ed1", DkimAlgorithm::kEd25519Sha256}}) {
        std::string problem;
        std::string pem = *NewDkimPrivateKey(algorithm, problem);
        test::WriteFile(dir_ / selector, pem);
        keys.push_back({"example.org", selector, dir_ / selector});
        records[DkimRecordName("example.org", selector)] = DkimPublicRecord(pem);
    }
    EditSettings([&](GlobalSettings& s) { s.dkimKeys = keys; });
    list_.add2369Headers = true;
    EXPECT_TRUE(SendDigest(list_, archive_));
    // Cleared right after sending, so the keys do not sign mail in other tests.
    EditSettings([](GlobalSettings& s) { s.dkimKeys.clear(); });
    std::vector<ForwardFile> sent = server_->TakeForwardFiles();
    ASSERT_EQ(sent.size(), 1u);
    std::string output;
    auto verdicts =
        test::DkimVerifier().Verify(dir_.Path(), records, {{"digest", sent[0].message}}, output);
    // Two signatures are expected, one per key, and each verifier must accept every one.
    ASSERT_EQ(verdicts["digest"].size(), 2u) << output << sent[0].message;
    for (const test::SignatureVerdict& v : verdicts["digest"]) {
        EXPECT_TRUE(v.dkimpy) << v.line;
        EXPECT_TRUE(v.opendkim) << v.line;
    }
}

TEST_F(Digest, NoDigestMembersOrAListBeingRemovedSendNothing) {
    // A list being removed still reports success while handing nothing over.
    list_.toBeRemoved = true;
    EXPECT_TRUE(SendDigest(list_, archive_));
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    list_.toBeRemoved = false;
    // A fresh member set with no digest member: again success and nothing sent.
    list_.members = std::make_unique<MemberSet>();
    list_.members->AddMember("alice@example.org", kOrdinaryMember);
    EXPECT_TRUE(SendDigest(list_, archive_));
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    ExpectClean();
}

TEST_F(Digest, AnArchiveFileThatCannotBeReadSendsNothingAndSaysSo) {
    // An unreadable archive is the one case here that returns false, and the log says why.
    EXPECT_FALSE(SendDigest(list_, dir_ / "missing.arc"));
    EXPECT_TRUE(server_->TakeForwardFiles().empty());
    EXPECT_NE(Log().find("could not be written and was not sent"), std::string::npos);
    ExpectClean();
}

}  // namespace
}  // namespace vorna
