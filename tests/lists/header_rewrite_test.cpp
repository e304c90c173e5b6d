// Header rewriting and the body of the working copy: dropped and kept headers, the sender
// and author taken from Return-Path, From, Reply-To and X-Original-Sender, the list's own
// headers in each list mode, subject tags, and leader, trailer and multipart handling.
#include "lists/header_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lists/from_policy.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "lists/message_body.h"
#include "platform/files.h"
#include "support/list_fixture.h"
#include "support/settings_support.h"
#include "support/test_support.h"
#include "text/address_parser.h"
#include "text/language.h"

namespace vorna {
namespace {

// Fixture for the rewrite tests. It adds four ordinary members and one owner before each test, so
// posts from alice, a, b and p pass as member posts and olga counts as an owner. The static
// helpers cut a rewritten copy into lines, header lines and body for the assertions.
class HeaderRewrite : public test::ListFixture {
  protected:
    void SetUp() override {
        ListFixture::SetUp();
        list_.members->AddMember("alice@example.org", kOrdinaryMember);
        list_.members->AddMember("a@example.org", kOrdinaryMember);
        list_.members->AddMember("b@example.org", kOrdinaryMember);
        list_.members->AddMember("p@example.org", kOrdinaryMember);
        list_.owners->AddMember("olga@example.org", kOrdinaryMember);
    }
    // Splits on CR LF only, so a bare LF or a bare CR stays inside its line. A final CR LF adds no
    // empty last element, because start then equals the size and the loop stops. Example:
    // "A\r\n\r\nB" gives "A", "", "B".
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            // Without a final CR LF the rest of the text is the last line, and start then moves
            // past the end, which ends the loop.
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }
    // The header lines of a copy (up to its empty line).
    static std::vector<std::string> Headers(const std::string& copy) {
        std::vector<std::string> headers;
        for (const std::string& line : Lines(copy)) {
            // The first empty line ends the block, so body lines never count as headers. Folded
            // continuation lines stay as entries of their own, which the Cc and folding tests rely
            // on.
            if (line.empty()) break;
            headers.push_back(line);
        }
        return headers;
    }
    // Every header line of the copy that begins with the name (and its colon).
    static std::vector<std::string> Named(const std::string& copy, const std::string& name) {
        std::vector<std::string> found;
        for (const std::string& line : Headers(copy)) {
            // rfind with position 0 is a prefix test. It is case-sensitive and needs the colon
            // right after the name, so "subject:" and "Subject:" are told apart and continuation
            // lines never match.
            if (line.rfind(name + ":", 0) == 0) found.push_back(line);
        }
        return found;
    }
    static std::string Body(const std::string& copy) {
        // The body starts after the first CR LF CR LF. A copy with no such pair, for example one
        // that ends in bare LF, gives the empty string here.
        size_t end = copy.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : copy.substr(end + 4);
    }
};

// The three receipt headers and X-For-Moderation go, together with their folded lines. The
// lower-case return-receipt-to shows the names match in any case. Received and the author's folded
// From keep their places, and Reply-To and X-Loop follow after the copied fields.
TEST_F(HeaderRewrite, ReceiptRequestsAreDroppedWithTheirContinuationLines) {
    std::string copy = Rewrite(
        "Received: from mx by host\r\n"
        "\tfor <tech@example.org>\r\n"
        "Disposition-Notification-To: Alice\r\n"
        " <alice@example.org>\r\n"
        "Read-Receipt-To: alice@example.org\r\n"
        "return-receipt-to: alice@example.org\r\n"
        "X-For-Moderation: tech\r\n"
        "From: Alice\r\n"
        "\t<alice@example.org> (continued author line)\r\n"
        "X-Mailer: test\r\n"
        "\r\n"
        "Body\r\n");
    EXPECT_FALSE(result_.rejected);
    std::vector<std::string> expected = {
        "Received: from mx by host",         "\tfor <tech@example.org>",
        "From: Alice",  // the author's own, byte for byte in its place
        "\t<alice@example.org> (continued author line)", "X-Mailer: test",
        "Reply-To: tech <tech@example.org>", "X-Loop: tech@example.org",
    };
    EXPECT_EQ(Headers(copy), expected);
}

// Return-Path sets the sender wherever it stands and is itself left out of the copy. Without it
// the From address is the sender. From is copied unchanged in all three rows.
TEST_F(HeaderRewrite, ReturnPathDecidesTheSenderInEitherOrder) {
    const std::string returnPath = "Return-Path: <a@example.org>\r\n";
    const std::string from = "From: B <b@example.org>\r\n";
    struct Case {
        std::string headers;
        std::string sender;
        std::string fromLine;
    } cases[] = {
        // The envelope sender decides who posts; the author's From goes out as written.
        {returnPath + from, "a@example.org", "From: B <b@example.org>"},
        {from + returnPath, "a@example.org", "From: B <b@example.org>"},
        {from, "b@example.org", "From: B <b@example.org>"},
    };
    for (const Case& c : cases) {
        std::string copy = Rewrite(c.headers + "Subject: x\r\n\r\nText\r\n");
        EXPECT_EQ(result_.sender, c.sender) << c.headers;
        EXPECT_FALSE(result_.rejected);
        EXPECT_EQ(Named(copy, "From"), std::vector<std::string>{c.fromLine}) << c.headers;
        EXPECT_TRUE(Named(copy, "Return-Path").empty());
    }
}

// The poster's own Reply-To is dropped in favour of the list's. With an id set, List-Id joins
// Reply-To and X-Loop after the copied fields, and the body passes untouched.
TEST_F(HeaderRewrite, OrdinaryListWritesItsHeadersAfterTheCopiedOnes) {
    list_.rfc2919Id = "tech.example.org";
    std::string copy = Rewrite(
        "From: Alice <alice@example.org>\r\n"
        "Reply-To: Alice Private <private@example.org>\r\n"
        "Subject: hello\r\n"
        "Message-ID: <1@example.org>\r\n"
        "\r\n"
        "Text\r\n");
    std::vector<std::string> expected = {
        "From: Alice <alice@example.org>", "Subject: hello",
        "Message-ID: <1@example.org>",     "Reply-To: tech <tech@example.org>",
        "List-Id: <tech.example.org>",
        "X-Loop: tech@example.org",  // so the list knows its own post when it comes back
    };
    EXPECT_EQ(Headers(copy), expected);
    EXPECT_EQ(Body(copy), "Text\r\n");
}

// A list that rewrites nothing: the author's From and Cc keep their bytes and their places
// (quoted names, comments, folding), so a signature over them still holds; the list's own
// headers follow.
TEST_F(HeaderRewrite, ListThatRewritesNothingKeepsTheAuthorsFromAsItCame) {
    // The DKIM field, the Cc and the doubly spaced, folded From must come out as the exact first
    // bytes of the copy, in this order.
    const std::string authorHeaders =
        "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=sel;\r\n"
        "\th=from:to:cc:subject; b=abc\r\n"
        "Cc: \"Bob\" <b@example.org>\r\n"  // held back and put back like From
        "From:  \"Ann, the Author\" (home)\r\n"
        "  <p@example.org>\r\n"
        "To: tech@example.org\r\n"
        "Subject: kept\r\n";
    // "never", and "when needed" with a check that finds no need, must give the same copy. The
    // check is cleared after each Rewrite so that the later cases run with none installed.
    for (FromRewrite mode : {FromRewrite::kNever, FromRewrite::kWhenNeeded}) {
        list_.fromRewrite = mode;
        // A check that always answers false, so "when needed" finds no reason to rewrite.
        InstallFromRewriteCheck([](std::string_view, std::string*) { return false; });
        std::string copy = Rewrite(authorHeaders + "\r\nText\r\n");
        InstallFromRewriteCheck({});
        EXPECT_FALSE(result_.rejected);
        // This compares the exact byte prefix, so any change to the folding, quoting, spacing or
        // order of these fields fails here.
        EXPECT_EQ(copy.substr(0, authorHeaders.size()), authorHeaders) << copy;
        EXPECT_EQ(copy.substr(authorHeaders.size()),
                  "Reply-To: tech <tech@example.org>\r\nX-Loop: tech@example.org\r\n\r\n"
                  "Text\r\n");
    }
    // With nothing installed, "when needed" plays safe and rewrites.
    list_.fromRewrite = FromRewrite::kWhenNeeded;
    // With the check cleared, "when needed" takes the rewrite path and From names the list.
    std::string copy = Rewrite("From: Ann <p@example.org>\r\n\r\nText\r\n");
    EXPECT_EQ(Named(copy, "From"),
              std::vector<std::string>{"From: Ann via tech <tech@example.org>"});
}

// Under kAlways, From carries the author's name "via" the list name on the list address. Sender
// holds the author as written, and Reply-To names the list first and then the author.
TEST_F(HeaderRewrite, ListThatAlwaysRewritesSendsInItsOwnName) {
    list_.fromRewrite = FromRewrite::kAlways;
    std::string copy = Rewrite("From: Ann <p@example.org>\r\nSubject: x\r\n\r\nText\r\n");
    EXPECT_EQ(Named(copy, "From"),
              std::vector<std::string>{"From: Ann via tech <tech@example.org>"});
    EXPECT_EQ(Named(copy, "Sender"), std::vector<std::string>{"Sender: Ann <p@example.org>"});
    // "Reply" reaches the list and the author both.
    EXPECT_EQ(Named(copy, "Reply-To"),
              std::vector<std::string>{"Reply-To: tech <tech@example.org>, Ann <p@example.org>"});

    // Without a name the author's address stands in, its "@" written out.
    copy = Rewrite("From: p@example.org\r\n\r\nText\r\n");
    EXPECT_EQ(Named(copy, "From"),
              std::vector<std::string>{"From: \"p at example.org via tech\" <tech@example.org>"});
    EXPECT_EQ(Named(copy, "Sender"), std::vector<std::string>{"Sender: <p@example.org>"});
}

// The author in Cc instead: a Cc of the post's own keeps its place and gains the author.
TEST_F(HeaderRewrite, RewrittenAuthorGoesIntoCcWhenTheListSaysSo) {
    // With authorInCc set, the author goes into Cc instead of Reply-To, which then names the list
    // alone.
    list_.fromRewrite = FromRewrite::kAlways;
    list_.authorInCc = true;
    std::string copy = Rewrite("From: Ann <p@example.org>\r\nSubject: x\r\n\r\nText\r\n");
    EXPECT_EQ(Named(copy, "Cc"), std::vector<std::string>{"Cc: Ann <p@example.org>"});
    EXPECT_EQ(Named(copy, "Reply-To"),
              std::vector<std::string>{"Reply-To: tech <tech@example.org>"});

    copy = Rewrite(
        "Cc: Bob <b@example.org>,\r\n  c@example.org \r\nFrom: Ann <p@example.org>\r\n"
        "Subject: x\r\n\r\nText\r\n");
    std::vector<std::string> headers = Headers(copy);
    ASSERT_GE(headers.size(), 4u);
    // The post's folded Cc keeps its two lines. The trailing space of its last line gives way to a
    // comma, and the author follows as a third folded line, with Subject right after, all in one
    // Cc field.
    EXPECT_EQ(std::vector<std::string>(headers.begin(), headers.begin() + 4),
              (std::vector<std::string>{"Cc: Bob <b@example.org>,", "  c@example.org,",
                                        " Ann <p@example.org>", "Subject: x"}));
    EXPECT_EQ(copy.find("\r\nCc:"), std::string::npos);  // still one Cc field
}

// The list's Reply-To policy, with and without the poster's own Reply-To and a rewritten
// From: whatever it says, a reply never goes nowhere and never to the author alone when
// the list hides its authors.
TEST_F(HeaderRewrite, ReplyToFollowsTheListsPolicy) {
    // Each row sets the policy, whether the poster sent a Reply-To, the From mode and
    // suppressFrom, and gives the exact Reply-To lines expected. An empty vector means no Reply-To
    // at all.
    struct Case {
        ReplyToPolicy policy;
        bool posterReplyTo;
        FromRewrite rewrite;
        bool suppressFrom;
        std::vector<std::string> replyTo;
    } cases[] = {
        {ReplyToPolicy::kList,
         true,
         FromRewrite::kNever,
         false,
         {"Reply-To: tech <tech@example.org>"}},
        {ReplyToPolicy::kPoster,
         true,
         FromRewrite::kNever,
         false,
         {"Reply-To: Ann Elsewhere <r@example.org>"}},
        // No Reply-To of the poster's: none, so a reply reaches the author's From.
        {ReplyToPolicy::kPoster, false, FromRewrite::kNever, false, {}},
        // From names the list: Reply-To must name the author.
        {ReplyToPolicy::kPoster,
         false,
         FromRewrite::kAlways,
         false,
         {"Reply-To: Ann <p@example.org>"}},
        {ReplyToPolicy::kPoster,
         true,
         FromRewrite::kAlways,
         false,
         {"Reply-To: Ann Elsewhere <r@example.org>"}},
        {ReplyToPolicy::kPoster,
         true,
         FromRewrite::kNever,
         true,
         {"Reply-To: tech <tech@example.org>"}},
        {ReplyToPolicy::kExplicit,
         true,
         FromRewrite::kNever,
         false,
         {"Reply-To: talk@example.net"}},
        {ReplyToPolicy::kExplicit,
         false,
         FromRewrite::kAlways,
         false,
         {"Reply-To: talk@example.net, Ann <p@example.org>"}},
    };
    for (const Case& c : cases) {
        list_.replyToPolicy = c.policy;
        // The same explicit address is set for every row, but only the kExplicit rows show it.
        // With a rewritten From, the author is appended after it.
        list_.replyToAddress = "talk@example.net";
        list_.fromRewrite = c.rewrite;
        list_.suppressFrom = c.suppressFrom;
        std::string copy =
            Rewrite(std::string("From: Ann <p@example.org>\r\n") +
                    (c.posterReplyTo ? "Reply-To: Ann Elsewhere <r@example.org>\r\n" : "") +
                    "Subject: x\r\n\r\nText\r\n");
        EXPECT_EQ(Named(copy, "Reply-To"), c.replyTo)
            << static_cast<int>(c.policy) << " " << c.posterReplyTo << " "
            << static_cast<int>(c.rewrite) << " " << c.suppressFrom;
    }
    // An explicit address that is no plain address leaves the list's own.
    list_.replyToPolicy = ReplyToPolicy::kExplicit;
    // Two addresses here are not taken as an explicit address, and the copy falls back to the
    // list's own Reply-To.
    list_.replyToAddress = "a@example.net, b@example.net";
    list_.fromRewrite = FromRewrite::kNever;
    list_.suppressFrom = false;
    EXPECT_EQ(Named(Rewrite("From: Ann <p@example.org>\r\n\r\nText\r\n"), "Reply-To"),
              std::vector<std::string>{"Reply-To: tech <tech@example.org>"});
}

// For both never and always, suppressFrom puts the list into From, writes no Sender and uses the
// list as Reply-To, whatever the poster sent.
TEST_F(HeaderRewrite, SuppressFromHidesTheAuthorEvenWhenDmarcCompatible) {
    for (FromRewrite mode : {FromRewrite::kNever, FromRewrite::kAlways}) {
        list_.suppressFrom = true;
        list_.fromRewrite = mode;
        std::string copy =
            Rewrite("From: Ann <p@example.org>\r\nReply-To: <r@example.org>\r\n\r\nText\r\n");
        EXPECT_EQ(Named(copy, "From"), std::vector<std::string>{"From: tech <tech@example.org>"});
        EXPECT_TRUE(Named(copy, "Sender").empty());
        EXPECT_EQ(Named(copy, "Reply-To"),
                  std::vector<std::string>{"Reply-To: tech <tech@example.org>"});
        // These searches cover the whole copy, body included, so neither the author's nor the
        // poster's address may appear anywhere.
        EXPECT_EQ(copy.find("p@example.org"), std::string::npos);
        EXPECT_EQ(copy.find("r@example.org"), std::string::npos);
    }
}

// A member post to a moderated list becomes the owners' copy: result_.moderated is set, and the
// names are stripped from From and Reply-To. Despite add2369Headers, rfc2919Id and a trailer file,
// the copy has no List-Id, no X-Loop and no trailer.
TEST_F(HeaderRewrite, ModeratedListSendsAMemberPostToTheOwners) {
    list_.moderated = true;
    list_.add2369Headers = true;
    list_.rfc2919Id = "tech.example.org";
    list_.trailer = dir_ / "trailer.txt";
    test::WriteFile(list_.trailer, "-- trailer --\r\n");
    std::string copy = Rewrite(
        "From: Ann <p@example.org>\r\n"
        "Reply-To: Ann Elsewhere <r@example.org>\r\n"
        "Subject: for approval\r\n"
        "\r\n"
        "Text\r\n");
    EXPECT_FALSE(result_.rejected);
    EXPECT_TRUE(result_.moderated);
    EXPECT_EQ(result_.sender, "p@example.org");
    // On a moderated list only X-Original-Sender gives the author's name, so that an
    // approving owner's name never shows as the author. No X-Loop: an owner approves by
    // sending this copy back to the list.
    std::vector<std::string> expected = {
        "Subject: for approval",
        "From: <p@example.org>",
        "Reply-To: <r@example.org>",
        "X-For-Moderation: tech",
        "X-Original-Sender: p@example.org",
    };
    EXPECT_EQ(Headers(copy), expected);
    EXPECT_EQ(Body(copy), "Text\r\n") << "no trailer for the owners";

    // Without a Reply-To the owners answer the poster.
    copy = Rewrite("From: p@example.org\r\n\r\nText\r\n");
    // A post without a Reply-To gets one that points at the From address, so an owner's answer
    // reaches the poster.
    EXPECT_EQ(Named(copy, "Reply-To"), std::vector<std::string>{"Reply-To: <p@example.org>"});
}

// olga, an owner, sends the approved copy back with X-Original-Sender. The sender stays olga, From
// shows the named author, and both moderation headers are dropped, so the post goes out as an
// ordinary list post.
TEST_F(HeaderRewrite, ApprovedPostFromAnOwnerShowsTheOriginalAuthor) {
    list_.moderated = true;
    std::string copy = Rewrite(
        "From: Olga Owner <olga@example.org>\r\n"
        "X-Original-Sender: Ann <p@example.org>\r\n"
        "X-For-Moderation: tech\r\n"
        "Subject: approved\r\n"
        "\r\n"
        "Text\r\n");
    EXPECT_FALSE(result_.moderated);
    EXPECT_EQ(result_.sender, "olga@example.org");
    EXPECT_EQ(Named(copy, "From"), std::vector<std::string>{"From: Ann <p@example.org>"});
    EXPECT_EQ(Named(copy, "Reply-To"),
              std::vector<std::string>{"Reply-To: tech <tech@example.org>"});
    EXPECT_TRUE(Named(copy, "X-For-Moderation").empty());
    EXPECT_TRUE(Named(copy, "X-Original-Sender").empty());
}

// Only an owner may say who wrote a post; from a member the header changes nothing.
TEST_F(HeaderRewrite, OriginalSenderCountsOnlyFromAnOwner) {
    struct Case {
        const char* name;
        std::string headers;
        bool moderated;
        std::string fromLine;
    } cases[] = {
        {"member, open list",
         "From: Pat <p@example.org>\r\nX-Original-Sender: Boss <ceo@example.org>\r\n", false,
         "From: Pat <p@example.org>"},
        {"member first, open list",
         "X-Original-Sender: Boss <ceo@example.org>\r\nFrom: Pat <p@example.org>\r\n", false,
         "From: Pat <p@example.org>"},
        {"member, moderated list",
         "From: Pat <p@example.org>\r\nX-Original-Sender: ceo@example.org\r\n", true,
         "From: <p@example.org>"},
        {"owner, open list",
         "Return-Path: <olga@example.org>\r\nFrom: Olga <olga@example.org>\r\n"
         "X-Original-Sender: Ann <p@example.org>\r\n",
         false, "From: Ann <p@example.org>"},
        {"owner, moderated list",
         "From: Olga <olga@example.org>\r\nX-Original-Sender: \"Doe, Ann\" <p@example.org>\r\n",
         true, "From: \"Doe, Ann\" <p@example.org>"},
        {"owner, unreadable header",
         "From: Olga <olga@example.org>\r\nX-Original-Sender: Ann <p@example.org\r\n", false,
         "From: Olga <olga@example.org>"},
    };
    for (const Case& c : cases) {
        list_.moderated = c.moderated;
        std::string copy = Rewrite(c.headers + "Subject: x\r\n\r\nText\r\n");
        EXPECT_FALSE(result_.rejected) << c.name;
        std::vector<std::string> from = Named(copy, "From");
        ASSERT_FALSE(from.empty()) << c.name;
        EXPECT_EQ(from.front(), c.fromLine) << c.name;
        EXPECT_EQ(copy.find("ceo@example.org"), std::string::npos) << c.name << "\n" << copy;
        // The owners' copy names the member as the one to approve, never the claimed author.
        if (result_.moderated) {
            // On a moderated list the owners' copy carries the member's bare address here,
            // replacing whatever the member wrote.
            EXPECT_EQ(Named(copy, "X-Original-Sender"),
                      std::vector<std::string>{"X-Original-Sender: p@example.org"})
                << c.name;
        }
    }
}

// Where the list writes the author anew (Sender, beside a rewritten From), the name is read
// whole and written back safely.
TEST_F(HeaderRewrite, AuthorNamesAreReadWholeAndWrittenBackSafely) {
    // kAlways makes the list write the author into Sender, so each row's fromLine, with "From"
    // swapped for "Sender", is the Sender line expected.
    list_.fromRewrite = FromRewrite::kAlways;
    struct Case {
        std::string from;
        std::string fromLine;
    } cases[] = {
        {"\"Doe, John\" <p@example.org>", "From: \"Doe, John\" <p@example.org>"},
        {"p@example.org (Pat)", "From: <p@example.org>"},
        {"=?ISO-8859-1?Q?J=FCrgen?= <p@example.org>",
         "From: =?UTF-8?Q?J=C3=BCrgen?= <p@example.org>"},
        {"J\xC3\xBCrgen <p@example.org>", "From: =?UTF-8?Q?J=C3=BCrgen?= <p@example.org>"},
        // A line break hidden in an encoded word cannot start a header of its own.
        {"=?UTF-8?Q?Pat=0D=0ABcc:_x@evil.test?= <p@example.org>",
         "From: \"Pat  Bcc: x@evil.test\" <p@example.org>"},
    };
    // Per the rows: a parenthesised comment is no name and is dropped. An ISO-8859-1 encoded word
    // and raw UTF-8 both come out as one UTF-8 Q word. The two line-break octets inside an encoded
    // word come out as two spaces in a quoted name.
    for (const Case& c : cases) {
        std::string copy = Rewrite("From: " + c.from + "\r\nSubject: x\r\n\r\nText\r\n");
        EXPECT_FALSE(result_.rejected) << c.from;
        // substr(5) drops "From:" and keeps the space, so "From: X" becomes "Sender: X".
        EXPECT_EQ(Named(copy, "Sender"),
                  std::vector<std::string>{"Sender:" + c.fromLine.substr(5)})
            << c.from;
        // No Bcc line may come out of the encoded line break.
        EXPECT_TRUE(Named(copy, "Bcc").empty());
    }
}

// The list name has a non-ASCII letter, so the whole "via" phrase, including the author address
// with its dot written as =2E, goes out as one UTF-8 Q word. The list's name in Reply-To is
// encoded the same way.
TEST_F(HeaderRewrite, AListNameBeyondAsciiGoesOutEncoded) {
    list_.name =
        "B\xC3\xBC"
        "cher";
    list_.fromRewrite = FromRewrite::kAlways;
    std::string copy = Rewrite("From: p@example.org\r\nSubject: x\r\n\r\nText\r\n");
    EXPECT_EQ(Named(copy, "From"),
              std::vector<std::string>{
                  "From: =?UTF-8?Q?p_at_example=2Eorg_via_B=C3=BCcher?= <tech@example.org>"});
    EXPECT_EQ(Named(copy, "Reply-To"),
              std::vector<std::string>{
                  "Reply-To: =?UTF-8?Q?B=C3=BCcher?= <tech@example.org>, <p@example.org>"});
}

// A long name beyond ASCII is folded into lines of at most 76 octets that read back whole.
TEST_F(HeaderRewrite, ALongEncodedAuthorIsFoldedAndReadsBack) {
    // Twelve repeats of a word with non-ASCII letters, plus "Ende", make a name too long for one
    // encoded line.
    std::string name;
    for (int i = 0; i < 12; ++i)
        name +=
            "Gr\xC3\xBC\xC3\x9F"
            "e ";
    name += "Ende";
    // The poster's header carries the name as raw UTF-8 (RFC 6532); the list writes it anew
    // in Sender beside the From it rewrites.
    list_.fromRewrite = FromRewrite::kAlways;
    std::string copy = Rewrite("From: " + name + " <p@example.org>\r\nSubject: x\r\n\r\nText\r\n");
    size_t from = copy.find("\r\nSender: ");
    ASSERT_NE(from, std::string::npos) << copy;
    // The field starts two octets after the found position, past the CR LF that ends the line
    // before it.
    size_t end = from + 2;
    std::string field;
    // Reads the Sender line and every following line that starts with a space. Each physical line
    // is checked against the 76-octet limit, and the lines are joined without their CR LF so the
    // unfolded field can be parsed.
    for (;;) {
        size_t next = copy.find("\r\n", end);
        std::string line = copy.substr(end, next - end);
        EXPECT_LE(line.size(), 76u) << line;
        field += line;
        end = next + 2;
        if (copy[end] != ' ') break;  // no continuation line follows
    }
    // substr(7) skips "Sender:". The parsed name must equal the raw UTF-8 name exactly, so the
    // folded encoded words have to read back to the same bytes.
    AddressList back = ParseSingleMailbox(field.substr(7));
    ASSERT_TRUE(back.Readable()) << field;
    EXPECT_EQ(back.mailboxes[0].displayName, name);
    EXPECT_EQ(back.mailboxes[0].address, "p@example.org");
}

// Each unreadable From is refused with noFrom set and the exact reason text. Return-Path still
// gives the sender, and the copy has no body. The last row shows that one bad From among two is
// enough.
TEST_F(HeaderRewrite, AFromThatCannotBeReadIsRefusedWithItsReason) {
    struct Case {
        std::string headers;
        std::string problem;
    } cases[] = {
        {"From: Name <p@example.org\r\n", "no closing angle bracket"},
        {"From: undisclosed-recipients:;\r\n", "no address"},
        {"From: a@example.org, b@example.org\r\n", "several addresses and no Sender"},
        {"From: a@example.org, b@example.org\r\nSender: a@example.org, b@example.org\r\n",
         "several addresses and the Sender: more than one address"},
        {"From: p@example.org\r\nFrom: Name <p@example.org\r\n", "no closing angle bracket"},
    };
    // Accepting anyone keeps the non-member policy out of the way, so the From problem alone
    // causes each rejection.
    list_.nonMemberPolicy = kAcceptAnyone;
    for (const Case& c : cases) {
        std::string copy =
            Rewrite("Return-Path: <p@example.org>\r\n" + c.headers + "Subject: x\r\n\r\nText\r\n");
        EXPECT_TRUE(result_.rejected) << c.headers;
        EXPECT_TRUE(result_.noFrom) << c.headers;
        EXPECT_EQ(result_.fromProblem, c.problem) << c.headers;
        EXPECT_EQ(result_.sender, "p@example.org") << c.headers;
        EXPECT_EQ(copy.find("Text"), std::string::npos);
    }
    // Several authors and one Sender: the Sender posted.
    std::string copy = Rewrite(
        "From: a@example.org, Bee <b@example.org>\r\nSender: Pat <p@example.org>\r\n\r\nText\r\n");
    // With exactly one Sender, a From with several authors is accepted, the Sender's address is
    // the sender, and From goes out unchanged.
    EXPECT_FALSE(result_.rejected);
    EXPECT_EQ(result_.sender, "p@example.org");
    // The author's own From goes out as it came.
    EXPECT_EQ(Named(copy, "From"),
              std::vector<std::string>{"From: a@example.org, Bee <b@example.org>"});
}

// A rejected copy has neither body text nor From. The sender is "" when nothing readable names
// anyone, and "?" when Return-Path is there but unreadable; in that case From is not used in its
// place.
TEST_F(HeaderRewrite, RejectionsStopTheCopy) {
    struct Case {
        const char* message;
        uint8_t policy;
        bool rejected;
        const char* sender;
    } cases[] = {
        // No From: rejected whatever the sender and the policy.
        {"Return-Path: <alice@example.org>\r\nSubject: x\r\n\r\nText\r\n", kAcceptAnyone, true,
         "alice@example.org"},
        {"Subject: x\r\n\r\nText\r\n", kAcceptAnyone, true, ""},
        {"From: stranger@example.net\r\n\r\nText\r\n", kDropSilently, true, "stranger@example.net"},
        {"From: stranger@example.net\r\n\r\nText\r\n", kDropWithNotice, true,
         "stranger@example.net"},
        {"From: stranger@example.net\r\n\r\nText\r\n", kAcceptAnyone, false,
         "stranger@example.net"},
        // A From header without any address cannot be read: refused, nobody to name.
        {"From: \r\n\r\nText\r\n", kDropSilently, true, ""},
        {"From: OLGA@EXAMPLE.ORG\r\n\r\nText\r\n", kDropSilently, false, "OLGA@EXAMPLE.ORG"},
        // An envelope sender that cannot be read is not replaced by the From: nobody posted.
        {"Return-Path: <a(b@evil.test)>\r\nFrom: alice@example.org\r\n\r\nText\r\n",
         kDropWithNotice, true, "?"},
    };
    for (const Case& c : cases) {
        list_.nonMemberPolicy = c.policy;
        std::string copy = Rewrite(c.message);
        EXPECT_EQ(result_.rejected, c.rejected) << c.message;
        EXPECT_EQ(result_.sender, c.sender) << c.message;
        if (c.rejected) {
            EXPECT_EQ(copy.find("Text"), std::string::npos) << c.message;
            EXPECT_TRUE(Named(copy, "From").empty()) << c.message;
        } else {
            EXPECT_EQ(Body(copy), "Text\r\n") << c.message;
        }
    }
}

// A member with only kReceivesMail is rejected as a poster, and one with kMayPost is accepted.
TEST_F(HeaderRewrite, ReadOnlyMemberMayNotPost) {
    list_.members->AddMember("rita@example.org", kReceivesMail);
    list_.members->AddMember("walt@example.org", kMayPost);
    Rewrite("From: rita@example.org\r\n\r\nText\r\n");
    EXPECT_TRUE(result_.rejected);
    Rewrite("From: walt@example.org\r\n\r\nText\r\n");
    EXPECT_FALSE(result_.rejected);
}

// Without an abbreviation the Subject passes untouched, lower-case name and "RE:" included. With
// one, the list writes the line anew as "Subject:" with a single "Re:" before the tag.
TEST_F(HeaderRewrite, SubjectIsTaggedOnlyWhenTheListHasAnAbbreviation) {
    const std::string message = "From: alice@example.org\r\nsubject: RE: hello\r\n\r\nText\r\n";
    EXPECT_EQ(Named(Rewrite(message), "subject"), std::vector<std::string>{"subject: RE: hello"});
    list_.abbreviation = "tech";
    EXPECT_EQ(Named(Rewrite(message), "Subject"),
              std::vector<std::string>{"Subject: Re: [tech] hello"});
}

// TagSubject edits the line in place. Leading Re: prefixes in any case, with or without a space,
// collapse into one "Re: " before the tag, and an old tag in any case is removed even among Re:
// prefixes. Other tags, Fwd: and words that merely start with "Re" stay after the tag.
TEST(TagSubject, Table) {
    struct Case {
        const char* line;
        const char* tagged;
    } cases[] = {
        {"Subject: RE: [ab] Re: hello", "Subject: Re: [ab] hello"},
        {"Subject: hello", "Subject: [ab] hello"},
        {"Subject: [AB] hello", "Subject: [ab] hello"},
        {"Subject: [ab]hello", "Subject: [ab] hello"},
        {"subject:re:hello", "Subject: Re: [ab] hello"},
        {"Subject: Re: Re: [ab] Re: again", "Subject: Re: [ab] again"},
        {"Subject: [other] note", "Subject: [ab] [other] note"},
        {"Subject: Fwd: note", "Subject: [ab] Fwd: note"},
        {"Subject: [ab", "Subject: [ab] "},
        {"Subject:", "Subject: [ab] "},
        {"Subject:    spaced", "Subject: [ab] spaced"},
        {"Subject: \tTabbed", "Subject: [ab] \tTabbed"},
        {"Subject: Reply to this", "Subject: [ab] Reply to this"},
        {"Subject: [abc] longer tag", "Subject: [ab] c] longer tag"},
    };
    // As the rows show, spaces after the colon are dropped but a tab is kept. The tag prefix is
    // removed even without its closing bracket, so "[abc]" leaves "c]" and an unclosed "[ab"
    // leaves nothing.
    for (const Case& c : cases) {
        std::string line = c.line;
        TagSubject(line, "ab");
        EXPECT_EQ(line, c.tagged) << c.line;
    }
    // A 2000-octet subject is cut to 1024 octets after tagging, with the tag still at the front.
    std::string longLine = "Subject: " + std::string(2000, 'x');
    TagSubject(longLine, "ab");
    EXPECT_EQ(longLine.size(), 1024u);
    EXPECT_EQ(longLine.substr(0, 15), "Subject: [ab] x");
}

// With 2369 headers, List-Id and X-Loop come first, then Help, Unsubscribe, Subscribe and Post.
// One List-Owner names every owner whatever its flags, and List-Archive is added when archiving is
// on. Commands go as mailto bodies, with a space written as %20.
TEST_F(HeaderRewrite, ListHeadersWithSeveralOwners) {
    list_.rfc2919Id = "tech.example.org";
    list_.add2369Headers = true;
    list_.archiving = true;
    list_.owners->AddMember("second@example.org", kOrdinaryMember);
    list_.owners->AddMember("third@example.org", kMayPost);
    std::string expected =
        "List-Id: <tech.example.org>\r\n"
        "X-Loop: tech@example.org\r\n"
        "List-Help: <mailto:vorna@example.org?body=HELP>\r\n"
        "List-Unsubscribe: <mailto:vorna@example.org?body=unsubscribe%20tech>\r\n"
        "List-Subscribe: <mailto:vorna@example.org?body=subscribe%20tech>\r\n"
        "List-Post: <mailto:tech@example.org>\r\n"
        "List-Owner: <mailto:olga@example.org>, <mailto:second@example.org>, "
        "<mailto:third@example.org>\r\n"
        "List-Archive: <mailto:vorna@example.org?body=index%20tech>\r\n";
    EXPECT_EQ(ListHeaders(list_), expected);

    // Moderated, not archiving and with no owners: List-Post gains a note, List-Owner and
    // List-Archive vanish, and List-Id still comes first, made from the list name and its domain.
    list_.moderated = true;
    list_.archiving = false;
    list_.rfc2919Id.clear();
    list_.owners = std::make_unique<MemberSet>();
    std::string moderated = ListHeaders(list_);
    EXPECT_NE(moderated.find("List-Post: <mailto:tech@example.org> (Postings are moderated)\r\n"),
              std::string::npos)
        << moderated;
    EXPECT_EQ(moderated.find("List-Owner"), std::string::npos);
    EXPECT_EQ(moderated.find("List-Archive"), std::string::npos);
    // With no id configured, the list's name in its mail domain stands in.
    EXPECT_EQ(moderated.find("List-Id: <tech.example.org>\r\n"), 0u) << moderated;

    // Without 2369 headers, and with the id cleared, only X-Loop remains, so the default List-Id
    // is written only together with the 2369 headers.
    list_.add2369Headers = false;
    EXPECT_EQ(ListHeaders(list_), "X-Loop: tech@example.org\r\n");
    // DefaultListId lower-cases both parts, and an address literal as domain gives the empty
    // string.
    EXPECT_EQ(DefaultListId("Tech", "Lists.Example.ORG"), "tech.lists.example.org");
    EXPECT_EQ(DefaultListId("tech", "[127.0.0.1]"), "") << "an address literal makes no id";
}

// An empty name gives the bare angle form with no leading space.
TEST(NameAddress, Forms) {
    EXPECT_EQ(NameAddress("Ann", "p@x"), "Ann <p@x>");
    EXPECT_EQ(NameAddress("", "p@x"), "<p@x>");
}

// Copied header and body lines of 3000 and 5000 octets pass whole, and a body without a final line
// end stays so. Only a line the list writes itself, such as a tagged Subject, is cut to
// kMailLineLimit.
TEST_F(HeaderRewrite, LongLinesPassUncutInCopiedHeadersAndBodies) {
    std::string longHeader = "X-Long: " + std::string(3000, 'h');
    std::string longBody = std::string(5000, 'b');
    std::string copy =
        Rewrite("From: alice@example.org\r\n" + longHeader + "\r\n\r\n" + longBody + "\r\nend");
    EXPECT_EQ(Named(copy, "X-Long"), std::vector<std::string>{longHeader});
    EXPECT_EQ(Body(copy), longBody + "\r\nend");
    // A tagged Subject is the list's own line, cut as every line the list writes.
    list_.abbreviation = "T";
    copy = Rewrite("From: alice@example.org\r\nSubject: " + std::string(2000, 's') + "\r\n\r\nx");
    std::vector<std::string> subject = Named(copy, "Subject");
    ASSERT_EQ(subject.size(), 1u);
    EXPECT_EQ(subject[0].size(), kMailLineLimit);
}

// Bare LF line ends are kept in the author's part, and a line holding only Ctrl-Z is ordinary body
// text. The list's own headers end in CR LF before the author's LF empty line.
TEST_F(HeaderRewrite, BareLineFeedsAndCtrlZLinesInTheBody) {
    std::string copy = Rewrite("From: alice@example.org\n\nfirst\n\x1A\nlast\n");
    EXPECT_TRUE(copy.ends_with("\r\n\nfirst\n\x1A\nlast\n"))
        << copy << "\na Ctrl-Z line does not end a message, and line ends stay as they came";
}

// Adds a leader and a trailer file. As the expected bodies show, %S in the leader becomes the
// sender and %L in the trailer the list name.
class MessageBody : public HeaderRewrite {
  protected:
    void SetUp() override {
        HeaderRewrite::SetUp();
        list_.leader = dir_ / "leader.txt";
        list_.trailer = dir_ / "trailer.txt";
        test::WriteFile(list_.leader, "Leader for %S\r\n");
        test::WriteFile(list_.trailer, "-- \r\nTrailer of %L\r\n");
    }
    // The first part has a From line of its own inside the body, which must not be taken as the
    // author. The second part has a bare LF line that must pass as it is.
    static constexpr const char* kMultipart =
        "From: alice@example.org\r\n"
        "Content-Type: multipart/mixed;\r\n"
        "\tboundary=\"XyZ\"\r\n"
        "MIME-Version: 1.0\r\n"
        "\r\n"
        "This is a multi-part message.\r\n"
        "--XyZ\r\n"
        "Content-Type: text/plain\r\n"
        "From: inside@example.org\r\n"
        "\r\n"
        "First part.\r\n"
        "--XyZ\r\n"
        "Content-Type: application/octet-stream\r\n"
        "\r\n"
        "AAAA\n"
        "--XyZ--\r\n";
};

// The leader goes before the first body line. The trailer goes after the last line, which first
// gains a CR LF because the body ends without one.
TEST_F(MessageBody, LeaderAndTrailerSurroundTheText) {
    std::string copy = Rewrite("From: alice@example.org\r\n\r\nLine one\r\nLine two");
    EXPECT_EQ(Body(copy),
              "Leader for alice@example.org\r\nLine one\r\nLine two\r\n-- \r\nTrailer of tech\r\n");
}

// A leader file that does not exist adds nothing and stops nothing, and the trailer still comes.
TEST_F(MessageBody, MissingLeaderLeavesNothing) {
    list_.leader = dir_ / "nowhere.txt";
    std::string copy = Rewrite("From: alice@example.org\r\n\r\nText\r\n");
    EXPECT_EQ(Body(copy), "Text\r\n-- \r\nTrailer of tech\r\n");
}

// In a multipart post, leader and trailer go into the first part only: after its header lines and
// before the next boundary. Everything else passes unchanged, and the folded Content-Type stays
// whole.
TEST_F(MessageBody, MultipartKeepsAttachmentsAndTagsTheFirstPart) {
    std::string copy = Rewrite(kMultipart);
    EXPECT_FALSE(result_.attachmentsRemoved);
    // Named sees only the first physical line of the field, so the next assertion checks the
    // folded boundary line separately.
    EXPECT_EQ(Named(copy, "Content-Type"),
              std::vector<std::string>{"Content-Type: multipart/mixed;"});
    EXPECT_NE(copy.find("Content-Type: multipart/mixed;\r\n\tboundary=\"XyZ\"\r\n"),
              std::string::npos);
    EXPECT_EQ(Body(copy),
              "This is a multi-part message.\r\n"
              "--XyZ\r\n"
              "Content-Type: text/plain\r\n"
              "From: inside@example.org\r\n"  // a part's header lines are the author's
              "\r\n"
              "Leader for alice@example.org\r\n"
              "First part.\r\n"
              "-- \r\nTrailer of tech\r\n"
              "--XyZ\r\n"
              "Content-Type: application/octet-stream\r\n"
              "\r\n"
              "AAAA\n"  // the rest is copied unchanged
              "--XyZ--\r\n");
}

// killAttachments keeps only the first part. Its header lines end the message header, multipart
// and boundary disappear, and the body is that part's text with leader and trailer.
TEST_F(MessageBody, KillAttachmentsKeepsTheFirstPartOnly) {
    list_.killAttachments = true;
    std::string copy = Rewrite(kMultipart);
    EXPECT_TRUE(result_.attachmentsRemoved);
    std::vector<std::string> headers = Headers(copy);
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.back(), "Content-Type: text/plain") << "the first part's headers follow";
    EXPECT_EQ(copy.find("multipart"), std::string::npos);
    EXPECT_EQ(copy.find("boundary"), std::string::npos);
    EXPECT_EQ(Body(copy),
              "Leader for alice@example.org\r\n"
              "First part.\r\n"
              "-- \r\nTrailer of tech\r\n");
}

// The only part ends at the closing boundary, so the trailer sits before "--solo--" and the
// epilogue follows unchanged. With killAttachments the epilogue goes too.
TEST_F(MessageBody, SinglePartEndsAtTheClosingBoundary) {
    const std::string message =
        "From: alice@example.org\r\n"
        "Content-Type: multipart/mixed; boundary=solo\r\n"
        "\r\n"
        "--solo\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "Only part.\r\n"
        "--solo--\r\n"
        "epilogue\r\n";
    EXPECT_EQ(Body(Rewrite(message)),
              "--solo\r\n"
              "Content-Type: text/plain\r\n"
              "\r\n"
              "Leader for alice@example.org\r\n"
              "Only part.\r\n"
              "-- \r\nTrailer of tech\r\n"
              "--solo--\r\n"
              "epilogue\r\n");
    list_.killAttachments = true;
    EXPECT_EQ(Body(Rewrite(message)),
              "Leader for alice@example.org\r\nOnly part.\r\n-- \r\nTrailer of tech\r\n");
}

// A moderated copy keeps the leader but drops the trailer, so the first part's text is followed
// directly by the next boundary.
TEST_F(MessageBody, ModeratedCopyHasNoTrailerInItsFirstPart) {
    list_.moderated = true;
    std::string body = Body(Rewrite(kMultipart));
    EXPECT_NE(body.find("Leader for alice@example.org\r\nFirst part.\r\n--XyZ\r\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("Trailer"), std::string::npos);
}

// Takes the text after a header name or a continuation line. The parameter name matches in any
// case but only as a whole word. A quoted value may hold spaces and semicolons, an unclosed quote
// runs to the end, trailing blanks are cut, and an empty value counts as none.
TEST(FindBoundaryInLine, Table) {
    struct Case {
        const char* text;
        const char* boundary;  // null: none in this line
    } cases[] = {
        {" multipart/mixed; boundary=\"a b;c\"", "a b;c"},
        {" multipart/mixed; BOUNDARY=plain", "plain"},
        {" multipart/mixed; boundary=tok; charset=us-ascii", "tok"},
        {" multipart/mixed; boundary=tok ", "tok"},
        {" multipart/mixed; charset=x;\tboundary=\"q\"", "q"},
        {"\tboundary=\"cont\"", "cont"},
        {" multipart/mixed;", nullptr},
        {" multipart/mixed", nullptr},
        {" multipart/mixed; xboundary=no", nullptr},
        {" multipart/mixed; boundary=\"unclosed", "unclosed"},
        {" multipart/mixed; boundary=", nullptr},
        {" multipart/mixed; boundary=\"\"", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<std::string> found = FindBoundaryInLine(c.text);
        if (c.boundary == nullptr) {
            EXPECT_FALSE(found) << c.text;
        } else {
            EXPECT_EQ(found.value_or("<none>"), c.boundary) << c.text;
        }
    }
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// The sender as the header scan takes it from mail as it really is.
struct SenderCase {
    const char* name;
    std::string message;
    std::string sender;
};

// Lets gtest print the case's name instead of its fields, which keeps the output short for the
// 100000-octet message.
void PrintTo(const SenderCase& c, std::ostream* out) {
    *out << c.name;
}

class SenderTest : public HeaderRewrite, public ::testing::WithParamInterface<SenderCase> {};

// Non-members are accepted, so only the sender that the scan finds is checked, not the policy.
TEST_P(SenderTest, TakesTheSenderAsTheMailServerGaveIt) {
    list_.nonMemberPolicy = kAcceptAnyone;
    (void)Rewrite(GetParam().message);
    EXPECT_EQ(result_.sender, GetParam().sender);
}

// A display name of 100000 octets, after which From must still give the address.
const std::string kLongName(100000, 'n');

// Folded From and Return-Path lines are joined before reading, and only the first Return-Path
// counts. A bare CR ends a line, and a NUL inside the address is dropped; the explicit length 33
// keeps that literal from ending at its NUL. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SenderTest,
    ::testing::Values(
        SenderCase{"FoldedFrom",
                   "From: \"A long display name\"\r\n <alice@example.org>\r\n\r\nx\r\n",
                   "alice@example.org"},
        SenderCase{"FoldedWithTab", "From: Alice\r\n\t<alice@example.org>\r\n\r\nx\r\n",
                   "alice@example.org"},
        SenderCase{"FoldedReturnPath",
                   "Return-Path:\r\n <bob@example.org>\r\nFrom: a@example.org\r\n\r\nx\r\n",
                   "bob@example.org"},
        SenderCase{"OnlyTheFirstReturnPath",
                   "Return-Path: <mallory@evil.test>\r\nReturn-Path: <olga@example.org>\r\n"
                   "From: olga@example.org\r\n\r\nx\r\n",
                   "mallory@evil.test"},
        SenderCase{"BareCrLines", "From: alice@example.org\rSubject: cr\r\rbody\r",
                   "alice@example.org"},
        SenderCase{"NulDropped", std::string("From: <al\0ice@example.org>\r\n\r\nx\r\n", 33),
                   "alice@example.org"},
        SenderCase{"HundredKilobyteFrom",
                   "From: " + kLongName + " <alice@example.org>\r\n\r\nx\r\n",
                   "alice@example.org"}),
    [](const ::testing::TestParamInfo<SenderCase>& info) { return std::string(info.param.name); });

// With no empty line, the first line that is no header ends the block. The copy gets an empty line
// written before it, and the body is the rest as it came.
TEST_F(HeaderRewrite, AHeaderBlockWithoutItsEmptyLineEndsAtTheFirstBodyLine) {
    list_.nonMemberPolicy = kAcceptAnyone;
    std::string copy =
        Rewrite("From: alice@example.org\r\nSubject: s\r\nthis is the body\r\nmore\r\n");
    EXPECT_EQ(result_.sender, "alice@example.org");
    size_t end = copy.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << copy;
    EXPECT_EQ(copy.substr(end + 4), "this is the body\r\nmore\r\n");
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// A message through a list that changes nothing in it: the header fields the list copies
// keep their bytes and order (folding, long lines, line ends), and the body goes out byte
// for byte. With a trailer, the trailer is all that is added.
struct PassThroughCase {
    const char* name;
    std::string copiedHeaders;  // after the From line, which the list writes anew
    std::string separator;      // the empty line that ends the header block
    std::string body;
    // The one place where "{T}" stands marks where the trailer must land; the trailer test
    // replaces it before comparing.
    std::string bodyWithTrailer;  // "{T}" stands for the trailer
};

void PrintTo(const PassThroughCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kLongText(3000, 'w');
// Folding with a tab and with spaces, a 3000-octet line, a field with bare LF ends and trailing
// blanks: each must pass byte for byte.
const std::string kMixedHeaders =
    "Subject: a subject\r\n\tfolded with a tab\r\n  and spaces\r\n"
    "X-Long: " +
    kLongText +
    "\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256;\n\th=from:subject; bh=abc=\n"
    "X-Trailing-Blank: x   \r\n";

// A folded Content-Type whose boundary parameter sits on the continuation line.
std::string Multipart(const std::string& boundary) {
    return "Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\"\r\n";
}

class PassThrough : public HeaderRewrite, public ::testing::WithParamInterface<PassThroughCase> {
  protected:
    // Builds the message and compares the copy's start with the From line and copied fields, and
    // its end with the separator and the expected body. What the list adds between the two is not
    // checked.
    void Check(const std::string& expectedBody) {
        const PassThroughCase& c = GetParam();
        std::string copy =
            Rewrite("From: alice@example.org\r\n" + c.copiedHeaders + c.separator + c.body);
        ASSERT_FALSE(result_.rejected);
        // The author's From first, as it came, then the other fields as they came.
        const std::string head = "From: alice@example.org\r\n" + c.copiedHeaders;
        EXPECT_EQ(copy.substr(0, head.size()), head);
        // Ensures the copy is long enough, so the start computed below cannot go below zero.
        ASSERT_GE(copy.size(), expectedBody.size() + c.separator.size());
        EXPECT_EQ(copy.substr(copy.size() - expectedBody.size() - c.separator.size()),
                  c.separator + expectedBody);
    }
};

TEST_P(PassThrough, ListThatChangesNothingPassesTheMessageOn) {
    Check(GetParam().body);
}

TEST_P(PassThrough, ListWithATrailerAddsOnlyTheTrailer) {
    list_.trailer = dir_ / "trailer.txt";
    const std::string trailer = "-- \r\nTrailer\r\n";
    test::WriteFile(list_.trailer, trailer);
    std::string expected = GetParam().bodyWithTrailer;
    // Only the first "{T}" is replaced, and each case has exactly one.
    expected.replace(expected.find("{T}"), 3, trailer);
    Check(expected);
}

// A line starting with a dot, trailing blanks, two empty lines, 6000 octets without a break and no
// final line end. With a trailer the list adds a CR LF before it.
const std::string kPlainBody = "Hello\r\n.a line with a dot\r\nspaces at the end   \r\n\r\n\r\n" +
                               kLongText + kLongText + "\r\nlast line without its end";
// The explicit length keeps the NUL inside the literal, and the appended text adds a bare CR.
const std::string kEightBit =
    std::string("caf\xc3\xa9 \xe9t\xe9\r\nNUL \0 inside\r\n\x1A\r\n", 27) + "bare CR\rnext\r\n";
// The first part's header runs straight into text with no empty line, yet the trailer still lands
// before the next boundary.
const std::string kNoEmptyLine =
    "preamble\r\n--b1\r\nContent-Type: text/plain\r\nStraight on, no empty line\r\nmore\r\n"
    "--b1\r\nContent-Type: application/octet-stream\r\n\r\nAAAA\n--b1--\r\nepilogue";
// The trailer goes before the outer boundary that follows the nested alternative, not inside it.
const std::string kNested =
    "--out\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
    "--in\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
    "--in\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--in--\r\n"
    "--out\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n"
    "--out--\r\n";
// LF-only line ends, a long line in the first part and a closing boundary without a final line
// end.
const std::string kLfParts = "--lf\nContent-Type: text/plain; charset=utf-8\n\nline \xc3\xa4\n" +
                             kLongText + "\n--lf\nContent-Type: text/plain\n\nsecond\n--lf--";

// Each case's bodyWithTrailer shows where the trailer lands: after the whole single-part body, or
// right before the boundary that starts the second part of the outermost multipart.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PassThrough,
    ::testing::Values(
        PassThroughCase{"PlainCrLf", kMixedHeaders, "\r\n", kPlainBody, kPlainBody + "\r\n{T}"},
        PassThroughCase{"PlainLf", "Subject: lf\n folded\n", "\n", "one\ntwo\n\nthree\n",
                        "one\ntwo\n\nthree\n{T}"},
        PassThroughCase{"MixedEndsEightBitNul", kMixedHeaders, "\r\n", kEightBit,
                        kEightBit + "{T}"},
        PassThroughCase{"PartWithoutEmptyLine", Multipart("b1") + "MIME-Version: 1.0\r\n", "\r\n",
                        kNoEmptyLine,
                        "preamble\r\n--b1\r\nContent-Type: text/plain\r\n"
                        "Straight on, no empty line\r\nmore\r\n{T}--b1\r\n"
                        "Content-Type: application/octet-stream\r\n\r\nAAAA\n--b1--\r\nepilogue"},
        PassThroughCase{"NestedMultipart", Multipart("out"), "\r\n", kNested,
                        kNested.substr(0, kNested.find("--out\r\nContent-Type: image")) + "{T}" +
                            kNested.substr(kNested.find("--out\r\nContent-Type: image"))},
        PassThroughCase{"LfPartsClosingWithoutEnd", "Content-Type: multipart/mixed; boundary=lf\n",
                        "\n", kLfParts,
                        kLfParts.substr(0, kLfParts.find("--lf\nContent-Type: text/plain\n")) +
                            "{T}" +
                            kLfParts.substr(kLfParts.find("--lf\nContent-Type: text/plain\n"))}),
    [](const ::testing::TestParamInfo<PassThroughCase>& info) {
        // Test names come from the case names, so these must stay valid and unique gtest
        // identifiers.
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace vorna
