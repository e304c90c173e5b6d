// The From a list post goes out with, for each From setting (never, when needed, always),
// with the transport's DMARC look-up installed and asking a private dnsmasq: the authors'
// domains publish reject, quarantine, none, nothing, sp= for a subdomain and np= for a
// name that does not exist; and a name server that does not answer.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lists/from_policy.h"
#include "lists/header_rewrite.h"
#include "lists/list_record.h"
#include "platform/files.h"
#include "support/list_fixture.h"
#include "support/loopback_peer.h"
#include "support/name_server.h"
#include "support/test_support.h"
#include "transport/dmarc_policy.h"

namespace vorna {
namespace {

// One author address and whether its published DMARC policy calls for rewriting From.
struct AuthorCase {
    std::string name;
    std::string author;  // the address in From
    bool needed;         // the DMARC policy asks for the rewrite
    // When true, the look-up is sent to a port with no name server, so it fails.
    bool silentServer = false;
};
void PrintTo(const AuthorCase& c, std::ostream* os) {
    *os << c.name;
}

// Reject and quarantine ask for the rewrite, none and no record do not. sp=reject covers a
// subdomain but not the organisational domain, np=reject covers only a name that does not exist,
// and a failed look-up counts as needed.
std::vector<AuthorCase> AuthorCases() {
    return {
        {"Reject", "ann@reject.test", true},
        {"Quarantine", "ann@quarantine.test", true},
        {"None", "ann@none.test", false},
        {"NoRecord", "ann@plain.test", false},
        {"SubdomainUnderSpReject", "ann@lists.org.test", true},
        {"OrganisationalDomainItselfTakesP", "ann@org.test", false},
        {"MissingSubdomainUnderNpReject", "ann@ghost.np.test", true},
        {"ExistingSubdomainUnderNpReject", "ann@real.np.test", false},
        {"LookUpFails", "ann@reject.test", true, true},
    };
}

// Runs the list's rewrite with a DMARC check against the private name server, for each author
// case.
class FromRewriteRemote : public test::ListFixture, public testing::WithParamInterface<AuthorCase> {
  protected:
    void SetUp() override {
        ListFixture::SetUp();
        // Anyone may post, so the author's post is never refused before the rewrite.
        list_.nonMemberPolicy = kAcceptAnyone;
        std::string failure;
        // The name server serves the records from the settings below: TXT policies for the _dmarc
        // names and host records for the names that exist.
        ASSERT_TRUE(server_.Start(
            dir_.Path(),
            {"--local-ttl=600", "--txt-record=_dmarc.reject.test,v=DMARC1; p=reject",
             "--txt-record=_dmarc.quarantine.test,v=DMARC1; p=quarantine",
             "--txt-record=_dmarc.none.test,v=DMARC1; p=none", "--host-record=plain.test,127.0.0.8",
             "--txt-record=_dmarc.org.test,v=DMARC1; p=none; sp=reject",
             "--host-record=lists.org.test,127.0.0.5",
             "--txt-record=_dmarc.np.test,v=DMARC1; p=none; sp=none; np=reject",
             "--host-record=real.np.test,127.0.0.7"},
            "_dmarc.reject.test", &failure))
            << failure;
        // For the silent case only the port changes, to a free loopback port where nothing
        // answers.
        ResolverOptions options = server_.Options();
        if (GetParam().silentServer) options.port = test::FreeLoopbackPort();
        // The look-up is shared, so every check made by the installed hook uses the same
        // DmarcLookup.
        auto lookup = std::make_shared<DmarcLookup>(
            [options](std::string_view name) { return Resolver(options).LookUpTXT(name); });
        // The check is installed for the whole process, so the list's rewrite asks it about each
        // author domain.
        InstallFromRewriteCheck([lookup](std::string_view domain, std::string* note) {
            return DmarcRewriteNeeded(*lookup, domain, note);
        });
    }
    void TearDown() override {
        // An empty check is installed again, so later tests do not reach a name server that is
        // gone.
        InstallFromRewriteCheck({});
        ListFixture::TearDown();
    }

    // The header block of the copy.
    std::string RewriteHeaders(const std::string& message) {
        // The post must not be rejected for any setting.
        std::string copy = Rewrite(message);
        EXPECT_FALSE(result_.rejected);
        // The header block up to and including the CRLF of its last field, without the blank line.
        return copy.substr(0, copy.find("\r\n\r\n") + 2);
    }
    // The header lines that begin with the name and a colon.
    static std::vector<std::string> Named(const std::string& headers, const std::string& name) {
        std::vector<std::string> found;
        size_t start = 0;
        // Each CRLF-ended line is read; a field folded over several lines is several lines here.
        for (size_t end; (end = headers.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            std::string line = headers.substr(start, end - start);
            // A case-sensitive match at the start of the line, so "From" does not match "From-X:"
            // or "from:".
            if (line.rfind(name + ":", 0) == 0) found.push_back(line);
        }
        return found;
    }

    test::PrivateNameServer server_;
};

TEST_P(FromRewriteRemote, FromReplyToCcAndSenderFollowTheSettingAndThePolicy) {
    const AuthorCase& c = GetParam();
    const std::string from = "From: Ann <" + c.author + ">";
    const std::string message = "Subject: x\r\n" + from + "\r\nMessage-ID: <1@x>\r\n\r\nText\r\n";
    const std::string via = "From: Ann via tech <tech@example.org>";
    const std::string listReplyTo = "Reply-To: tech <tech@example.org>";
    const std::string author = "Ann <" + c.author + ">";

    struct Setting {
        FromRewrite mode;
        bool authorInCc;
        bool rewritten;
    };
    // Never keeps the author's From and always rewrites it; when needed follows the case, both
    // with and without the author in Cc.
    for (Setting s : {Setting{FromRewrite::kNever, false, false},
                      Setting{FromRewrite::kWhenNeeded, false, c.needed},
                      Setting{FromRewrite::kWhenNeeded, true, c.needed},
                      Setting{FromRewrite::kAlways, false, true}}) {
        list_.fromRewrite = s.mode;
        list_.authorInCc = s.authorInCc;
        std::string headers = RewriteHeaders(message);
        SCOPED_TRACE(std::to_string(static_cast<int>(s.mode)) + (s.authorInCc ? " Cc" : "") + "\n" +
                     headers);
        // Unchanged: From stays in place after Subject, there is no Sender or Cc, and Reply-To
        // names only the list.
        if (!s.rewritten) {
            // The author's own field, in its place after Subject.
            EXPECT_NE(
                ("\r\n" + headers).find("\r\nSubject: x\r\n" + from + "\r\nMessage-ID: <1@x>\r\n"),
                std::string::npos);
            EXPECT_EQ(Named(headers, "From"), std::vector<std::string>{from});
            EXPECT_TRUE(Named(headers, "Sender").empty());
            EXPECT_TRUE(Named(headers, "Cc").empty());
            EXPECT_EQ(Named(headers, "Reply-To"), std::vector<std::string>{listReplyTo});
            continue;
        }
        // Rewritten: From is the list's address with the author's name, and Sender names the
        // author.
        EXPECT_EQ(Named(headers, "From"), std::vector<std::string>{via});
        EXPECT_EQ(Named(headers, "Sender"), std::vector<std::string>{"Sender: " + author});
        // With the author in Cc, Reply-To stays the list alone; without, the author is added to
        // Reply-To after the list.
        if (s.authorInCc) {
            EXPECT_EQ(Named(headers, "Cc"), std::vector<std::string>{"Cc: " + author});
            EXPECT_EQ(Named(headers, "Reply-To"), std::vector<std::string>{listReplyTo});
        } else {
            EXPECT_TRUE(Named(headers, "Cc").empty());
            EXPECT_EQ(Named(headers, "Reply-To"),
                      std::vector<std::string>{listReplyTo + ", " + author});
        }
    }
    // A look-up that fails is logged with the domain and why.
    std::string log = Log();
    // The failure is logged only in the silent-server case, not when a record is missing.
    EXPECT_EQ(log.find("the DMARC look-up failed") != std::string::npos, c.silentServer) << log;
}

INSTANTIATE_TEST_SUITE_P(Authors, FromRewriteRemote, testing::ValuesIn(AuthorCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorna
