// One-click unsubscribe (RFC 8058) on the wire: with WebBaseURL each member's copy of a
// post carries a List-Unsubscribe with a keyed link naming that member, before the list's
// mailto form, and List-Unsubscribe-Post, both covered by the list's DKIM signatures,
// which dkimpy and OpenDKIM verify against keys a private name server publishes; in the
// forward files the daemon writes, after vorna-companion sent them on, and from the
// daemon's own SMTP in remote mode. Without WebBaseURL the header is as it always was.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "crypto/dkim_keys.h"
#include "crypto/unsubscribe_token.h"
#include "support/command_mail.h"
#include "support/dkim_verifier.h"
#include "support/remote_daemon.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Base of the web link; the tests expect links of the form kWebBase + "/unsubscribe/" + token.
constexpr const char* kWebBase = "https://lists.example.org/vorna";
// Both members of every list in these tests, in the order they are stored and expected as
// recipients.
const std::vector<std::string> kMembers = {"alice@example.org", "bob@example.org"};

// The unfolded value of the first field of that name, or nullopt.
std::optional<std::string> Field(const std::string& message, const std::string& name) {
    // Without a blank line the whole message counts as header; the appended CRLF lets the last
    // line end like the others.
    size_t headerEnd = message.find("\r\n\r\n");
    std::string header = message.substr(0, headerEnd) + "\r\n";
    // The string is not lowercased; the comparison below ignores case itself, so
    // "list-unsubscribe:" also matches.
    std::string lowerName = name + ":";
    for (size_t pos = 0; pos < header.size();) {
        size_t end = header.find("\r\n", pos);
        std::string line = header.substr(pos, end - pos);
        pos = end + 2;
        if (line.size() < lowerName.size() ||
            !std::equal(lowerName.begin(), lowerName.end(), line.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            continue;
        // The value keeps the space after the colon, which is why callers compare with strings
        // such as " List-Unsubscribe=One-Click".
        std::string value = line.substr(lowerName.size());
        // Continuation lines, those starting with a space or tab, are appended without their CRLF;
        // for "A:\r\n b\r\n" the value of A is " b".
        while (pos < header.size() && (header[pos] == ' ' || header[pos] == '\t')) {
            end = header.find("\r\n", pos);
            value += header.substr(pos, end - pos);
            pos = end + 2;
        }
        return value;
    }
    return std::nullopt;
}

size_t CountFields(const std::string& message, const std::string& name) {
    // The leading CRLF lets the first field match like the rest; the match is case-sensitive and
    // needs the colon right after the name, so a "List-Unsubscribe-Post:" field is not counted as
    // "List-Unsubscribe".
    std::string header = "\r\n" + message.substr(0, message.find("\r\n\r\n") + 2);
    size_t count = 0;
    for (size_t at = header.find("\r\n" + name + ":"); at != std::string::npos;
         at = header.find("\r\n" + name + ":", at + 1))
        ++count;
    return count;
}

// Shared by the local and the remote fixture: the keys, the records, the checks.
struct OneClickChecks {
    // Record names mapped to public key records, filled by MakeKeys and handed to the DKIM
    // verifier.
    std::map<std::string, std::string> records;

    void MakeKeys(const std::string& dir) {
        // Two keys, RSA-SHA256 under selector rsa1 and Ed25519 under ed1, are written as PEM under
        // dkim/, where the DKIMKeys settings point; a failed ASSERT inside returns from MakeKeys
        // only, and the test goes on, marked failed.
        std::filesystem::create_directories(dir + "/dkim");
        for (auto [selector, algorithm] : {std::pair{"rsa1", DkimAlgorithm::kRsaSha256},
                                           std::pair{"ed1", DkimAlgorithm::kEd25519Sha256}}) {
            std::string problem;
            std::optional<std::string> pem = NewDkimPrivateKey(algorithm, problem);
            ASSERT_TRUE(pem) << problem;
            test::WriteFile(dir + "/dkim/" + selector + ".key", *pem);
            records[DkimRecordName("example.org", selector)] = DkimPublicRecord(*pem);
        }
    }

    // Each member's copy names that member in its link, has the mailto form second and the
    // one-click field, and its signatures cover both fields and verify.
    void ExpectPersonalAndVerified(const std::string& dir, const std::string& list,
                                   const std::map<std::string, std::string>& byRecipient) {
        ASSERT_EQ(byRecipient.size(), kMembers.size());
        // Trailing newlines are dropped from the secret before it reads the link tokens.
        std::string secret = test::ReadFile(dir + "/BounceSecret.key");
        while (!secret.empty() && secret.back() == '\n') secret.pop_back();
        std::set<std::string> links;
        for (const auto& [recipient, message] : byRecipient) {
            EXPECT_EQ(CountFields(message, "List-Unsubscribe"), 1u) << message;
            std::optional<std::string> unsubscribe = Field(message, "List-Unsubscribe");
            ASSERT_TRUE(unsubscribe) << message;
            std::smatch match;
            // The whole field must be the personal https link first, then the list's mailto form.
            ASSERT_TRUE(std::regex_match(
                *unsubscribe, match,
                std::regex(" <" + std::string(kWebBase) +
                           "/unsubscribe/([A-Za-z0-9_-]+)>, <mailto:lists@example.org\\?body="
                           "unsubscribe%20" +
                           list + ">")))
                << *unsubscribe;
            links.insert(match[1]);
            // The link's token must read back with that secret and name exactly this list and this
            // recipient.
            std::optional<UnsubscribeToken> token = ReadUnsubscribeToken(secret, match[1].str());
            ASSERT_TRUE(token) << match[1];
            EXPECT_EQ(token->list, list);
            EXPECT_EQ(token->address, recipient);
            EXPECT_EQ(Field(message, "List-Unsubscribe-Post"),
                      std::optional<std::string>(" List-Unsubscribe=One-Click"));
            // Every signature names both fields in h=.
            size_t signatures = 0;
            // Each DKIM-Signature field is cut at "; b=", dropping the signature value while bh=
            // stays, since "; bh=" does not match; it is then unfolded before its h= list is read.
            for (size_t at = message.find("DKIM-Signature:"); at != std::string::npos;
                 at = message.find("DKIM-Signature:", at + 1)) {
                ++signatures;
                std::string field = message.substr(at, message.find("\r\n\r\n", at) - at);
                field = field.substr(0, field.find("; b="));
                std::string unfolded = std::regex_replace(field, std::regex("\r\n[ \t]+"), "");
                std::smatch h;
                ASSERT_TRUE(std::regex_search(unfolded, h, std::regex("h=([^;]*);"))) << field;
                EXPECT_NE(h[1].str().find(":List-Unsubscribe:"), std::string::npos) << h[1];
                EXPECT_NE(h[1].str().find(":List-Unsubscribe-Post:"), std::string::npos) << h[1];
            }
            // Two signatures per copy, one for each key MakeKeys made.
            EXPECT_EQ(signatures, 2u) << message;
        }
        // A link shared by two members would shrink the set below the member count.
        EXPECT_EQ(links.size(), kMembers.size()) << "one link per member";
        std::string output;
        // Every copy is checked by dkimpy and by OpenDKIM against the records; each recipient
        // needs two verdicts, and each must pass with both verifiers.
        auto verdicts = test::DkimVerifier().Verify(dir, records, byRecipient, output);
        for (const auto& [recipient, message] : byRecipient) {
            const std::vector<test::SignatureVerdict>& v = verdicts[recipient];
            ASSERT_EQ(v.size(), 2u) << recipient << "\n" << output;
            for (const test::SignatureVerdict& s : v) {
                EXPECT_TRUE(s.dkimpy) << recipient << ": " << s.line << "\n" << message;
                EXPECT_TRUE(s.opendkim) << recipient << ": " << s.line;
            }
        }
    }
};

class OneClickLocal : public test::CommandMailDaemon {
  protected:
    void SetUp() override {
        CommandMailDaemon::SetUp();
        // An empty string means the verifiers are available; otherwise the reason is shown and the
        // test is skipped.
        std::string why = test::DkimVerifier::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        checks_.MakeKeys(dir_.Path());
        // Both keys sign for example.org, the domain of the list addresses.
        Text("$SYS", "DKIMKeys", "example.org rsa1 dkim/rsa1.key; example.org ed1 dkim/ed1.key");
        Members("friends", "Members",
                {{kMembers[0], kOrdinaryMember}, {kMembers[1], kOrdinaryMember}});
        Members("friends", "Owners", {{"owner@example.org", kOrdinaryMember}});
        // Add2369Headers is set for every test of this fixture, including the one without
        // WebBaseURL, which still expects one List-Unsubscribe.
        Flag("friends", "Add2369Headers", true);
    }

    // Stores a post from alice to friends, then signals the daemon; CommandMailDaemon::Post is
    // named in full because this method hides it.
    void Post() {
        server_->StoreMessage(
            "friends",
            CommandMailDaemon::Post("Alice <alice@example.org>", "friends@example.org", "hello"),
            false);
        server_->PostReceived();
    }

    OneClickChecks checks_;
};

TEST_F(OneClickLocal, EachMembersCopyCarriesItsOwnSignedLink) {
    Text("$SYS", "WebBaseURL", std::string(kWebBase) + "/");  // the trailing "/" is dropped
    StartDaemon();
    Post();
    std::vector<test::ForwardFile> files = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(files.size(), 1u) << Output();
    const test::ForwardFile& f = files[0];
    ASSERT_EQ(f.recipients.size(), kMembers.size());
    // With WebBaseURL the single forward file holds a shared part plus one block per recipient.
    ASSERT_EQ(f.blocks.size(), kMembers.size()) << "a block per recipient";
    // The shared part holds no List-Unsubscribe of its own.
    EXPECT_EQ(CountFields(f.message, "List-Unsubscribe"), 0u) << f.message;
    std::map<std::string, std::string> byRecipient;
    // MessageFor(i) gives recipient i's copy, which is checked as that member would receive it.
    for (size_t i = 0; i < f.recipients.size(); ++i) byRecipient[f.recipients[i]] = f.MessageFor(i);
    checks_.ExpectPersonalAndVerified(dir_.Path(), "friends", byRecipient);
    StopDaemon();
}

TEST_F(OneClickLocal, WithoutWebBaseUrlTheHeaderIsAsBefore) {
    // Without WebBaseURL there are no blocks, one shared List-Unsubscribe with the mailto form
    // only, and no one-click field.
    StartDaemon();
    Post();
    std::vector<test::ForwardFile> files = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(files.size(), 1u) << Output();
    EXPECT_TRUE(files[0].blocks.empty());
    EXPECT_EQ(CountFields(files[0].message, "List-Unsubscribe"), 1u);
    EXPECT_EQ(Field(files[0].message, "List-Unsubscribe"),
              std::optional<std::string>(" <mailto:lists@example.org?body=unsubscribe%20friends>"));
    EXPECT_FALSE(Field(files[0].message, "List-Unsubscribe-Post"));
    StopDaemon();
}

// vorna-companion sends each recipient with its own block, in a transaction of its own.
TEST_F(OneClickLocal, TheCompanionSendsEachCopyWithItsOwnHeader) {
    Text("$SYS", "WebBaseURL", kWebBase);
    test::SmtpCaptureServer relay;
    ASSERT_TRUE(relay.Start(test::CaptureOptions{})) << relay.Output();
    // The companion relays to the capturing server on loopback.
    Text("$SYS", "CompanionRelay", "[127.0.0.1]:" + std::to_string(relay.Port()));
    StartDaemon();
    test::ChildProcess run;
    // vorna-companion runs in the store's directory with the daemon's events path and logs to
    // companion.out.
    ASSERT_TRUE(run.Start({test::BuiltProgram("vorna-companion"), "-C", dir_.Path(), "-T", "run"},
                          dir_.Path(), {{"VORNA_EVENTS", events_}}, dir_ / "companion.out"));
    Post();
    // Waits up to 20 s for one captured message per member.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (relay.Messages().size() < kMembers.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    std::map<std::string, std::string> byRecipient;
    for (const test::CapturedMessage& m : relay.Messages()) {
        ASSERT_EQ(m.recipients.size(), 1u) << "one transaction per recipient";
        // Every copy goes out from the list's bounce address.
        EXPECT_EQ(m.sender, "friends-bounces@example.org");
        byRecipient[m.recipients[0]] = m.data;
    }
    checks_.ExpectPersonalAndVerified(dir_.Path(), "friends", byRecipient);
    // The companion is stopped with SIGTERM; its exit status is not checked.
    run.Signal(SIGTERM);
    (void)run.WaitForExit(10s);
    StopDaemon();
}

// RemoteDaemon supplies store_, pop_, smtp_ and the daemon control used below; this fixture adds
// only the shared checks.
class OneClickRemote : public test::RemoteDaemon {
  protected:
    OneClickChecks checks_;
};

// Remote mode sends from the delivery queue itself: a transaction per member.
TEST_F(OneClickRemote, TheDaemonsOwnSmtpSendsEachCopyWithItsOwnHeader) {
    std::string why = test::DkimVerifier::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    checks_.MakeKeys(dir_.Path());
    // All settings, and the members and owner of the list "open", are written to the store before
    // StartDaemon.
    ASSERT_TRUE(ConfigWriteString(store_, "$SYS", "DKIMKeys",
                                  "example.org rsa1 dkim/rsa1.key; example.org ed1 dkim/ed1.key"));
    ASSERT_TRUE(ConfigWriteString(store_, "$SYS", "MailDomain", "example.org"));
    ASSERT_TRUE(ConfigWriteString(store_, "$SYS", "WebBaseURL", kWebBase));
    ASSERT_TRUE(ConfigWriteVar(store_, "open", "Add2369Headers", true));
    MemberSet members;
    for (const std::string& m : kMembers) members.AddMember(m, kOrdinaryMember);
    ASSERT_TRUE(StoreMemberSet(store_, "open", "Members", members));
    MemberSet owners;
    owners.AddMember("owner@example.org", kOrdinaryMember);
    ASSERT_TRUE(StoreMemberSet(store_, "open", "Owners", owners));
    // The post waits in the list's POP3 mailbox before the daemon starts.
    ASSERT_TRUE(pop_.PlaceMessage("open",
                                  "From: alice@example.org\r\nTo: open@example.org\r\n"
                                  "Subject: hello\r\n\r\nHello, list.\r\n"));
    StartDaemon();
    // Waits for one captured message per member; each must be a transaction of its own.
    ASSERT_TRUE(WaitForMessages(kMembers.size())) << test::ReadFile(dir_ / "daemon.out");
    std::map<std::string, std::string> byRecipient;
    for (const test::CapturedMessage& m : smtp_.Messages()) {
        ASSERT_EQ(m.recipients.size(), 1u) << "one transaction per recipient";
        byRecipient[m.recipients[0]] = m.data;
    }
    checks_.ExpectPersonalAndVerified(dir_.Path(), "open", byRecipient);
    StopDaemon();
}

}  // namespace
}  // namespace vorna
