// Reading the fixture messages through GMime: decoded header fields, text parts in UTF-8
// from every transfer encoding and charset, HTML as text, attachments byte for byte, and
// hostile input that is shown as text and bounded.
#include "webarchive/message_reader.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <ostream>

#include "support/test_support.h"
#include "webarchive/web_fixtures.h"

namespace vorna {
namespace {

using test::WebFixture;

// Appends a newline after every decoded text part, so one part "See the two files." gives "See the
// two files.\n". The attachment tests compare that string exactly, and the phrase checks search
// it.
std::string AllText(const DecodedMessage& message) {
    std::string text;
    for (const std::string& part : message.textParts) text += part + "\n";
    return text;
}

// Both conditions must hold: GLib must accept the bytes as UTF-8 over their full length, and no
// NUL byte may appear. Decoded text that keeps a raw NUL therefore fails, even when the other
// bytes are well formed.
bool IsValidUtf8(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
           text.find('\0') == std::string::npos;
}

// Describes one fixture file: the subject and sender it must decode to, phrases that must appear
// somewhere in the joined text, and fragments that must not. The unwanted fragments include
// leftovers of a transfer encoding and the contents of scripts or styles.
struct DecodeCase {
    std::string file;
    std::string subject;
    std::string fromName;
    std::string fromAddress;
    std::vector<std::string> textHas;
    std::vector<std::string> textLacks;
};

// gtest names each parameter by its fixture file in failure output, instead of printing the raw
// bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.file;
}

class DecodeFixture : public ::testing::TestWithParam<DecodeCase> {};

// Each fixture must decode without error and give exactly the expected subject, sender name and
// address. A date must be found, each wanted phrase must be present and each unwanted one absent.
// The joined text and every header value must be valid UTF-8.
TEST_P(DecodeFixture, GivesDecodedFieldsAndTextInUtf8) {
    const DecodeCase& c = GetParam();
    DecodedMessage message;
    std::string problem;
    // The decoder's problem text is streamed into the failure message, so the reason shows in the
    // log.
    ASSERT_TRUE(DecodeMessage(WebFixture(c.file), message, problem)) << problem;
    EXPECT_EQ(message.subject, c.subject);
    EXPECT_EQ(message.fromName, c.fromName);
    EXPECT_EQ(message.fromAddress, c.fromAddress);
    EXPECT_TRUE(message.hasDate);
    std::string text = AllText(message);
    for (const std::string& wanted : c.textHas)
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
    for (const std::string& unwanted : c.textLacks)
        EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted << "\n" << text;
    EXPECT_TRUE(IsValidUtf8(text));
    // Header values are checked as well as body text, because they are shown too and may carry raw
    // 8-bit bytes.
    for (const auto& [name, value] : message.headers) EXPECT_TRUE(IsValidUtf8(value)) << name;
}

// The cases cover quoted-printable, base64, a legacy 8-bit charset, an HTML-only body,
// multipart/alternative and hostile markup. The alternative case shows only the plain form is
// kept. The hostile case keeps markup written in the subject and name literally, while script
// bodies and attributes such as onerror must never reach the text.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DecodeFixture,
    ::testing::Values(
        DecodeCase{"qp-utf8.eml",
                   "Grüße aus Köln",
                   "Jürgen Müller",
                   "juergen@example.org",
                   {"Schöne Grüße aus Köln", "umbrochen wird: Straßenbahnhaltestelle."},
                   {"=C3", "=\r\n"}},
        DecodeCase{"base64-text.eml",
                   "Encoded body",
                   "Bob Base",
                   "bob@example.org",
                   {"The word zanzibarite appears only in this base64 body."},
                   {"VGhl"}},
        DecodeCase{"latin1.eml",
                   "Café crème et déjà vu",
                   "François Lefèvre",
                   "francois@example.org",
                   // 0x80 is the euro sign in windows-1252, what such mail means by it
                   {"Voilà un café crème à l'aéroport. Coût: 3 €."},
                   {}},
        DecodeCase{"html-only.eml",
                   "Newsletter in HTML",
                   "Hanna Html",
                   "hanna@example.org",
                   {"Fish & chips <today> for €5!", "Second paragraph with bold words—nice."},
                   {"secretscriptword", "color: red", "<p>", "&amp;"}},
        DecodeCase{"alternative.eml",
                   "Both forms",
                   "Alex Alt",
                   "alex@example.org",
                   {"The plain form of the message."},
                   {"HTML form"}},
        DecodeCase{"hostile.eml",
                   // Shown as the mail has it: the pages escape it.
                   "<script>alert(1)</script> click javascript:alert(3) =?utf-8?q?broken",
                   "<script>alert(1)</script> javascript:alert(2)",
                   "evil@example.org",
                   {"Plain <script>alert(6)</script> and a link javascript:alert(7)", "Hello world",
                    "click me"},
                   {"document.cookie", "onerror", "alert(4)", "alert(5)"}}));

// Identifiers come back without angle brackets, and References are kept in header order. The date
// is given as Unix seconds. The headers listed for display here are exactly From, To, Date and
// Subject, in that order.
TEST(MessageReader, GivesIdsAndHeadersToShowInOrder) {
    DecodedMessage message;
    std::string problem;
    ASSERT_TRUE(DecodeMessage(WebFixture("thread-3.eml"), message, problem));
    EXPECT_EQ(message.messageId, "t3@example.org");
    EXPECT_EQ(message.inReplyTo, "t2@example.org");
    EXPECT_EQ(message.references, (std::vector<std::string>{"t1@example.org", "t2@example.org"}));
    EXPECT_EQ(message.date, 1794222000);  // Mon, 09 Nov 2026 11:00:00 +0000
    std::vector<std::string> names;
    for (const auto& header : message.headers) names.push_back(header.first);
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Date", "Subject"}));
    // The same DecodedMessage is reused, so this also shows a second decode replaces the first
    // one's headers rather than appending to them. The From value is decoded to UTF-8 as the name
    // followed by the address.
    ASSERT_TRUE(DecodeMessage(WebFixture("latin1.eml"), message, problem));
    EXPECT_EQ(message.headers[0].second, "François Lefèvre <francois@example.org>");
}

// DecodeMessage only lists attachments, with type, name, size and an index. DecodeAttachment is
// called separately on the raw message with that index and must return the exact bytes of the
// matching fixture file.
TEST(MessageReader, ListsAttachmentsAndGivesTheirBytesBack) {
    std::string raw = WebFixture("attachments.eml");
    DecodedMessage message;
    std::string problem;
    ASSERT_TRUE(DecodeMessage(raw, message, problem));
    // The exact match shows that attachment parts contribute nothing to the text parts.
    EXPECT_EQ(AllText(message), "See the two files.\n");
    ASSERT_EQ(message.attachments.size(), 2u);
    EXPECT_EQ(message.attachments[0].contentType, "application/pdf");
    EXPECT_EQ(message.attachments[0].fileName, "report.pdf");
    EXPECT_EQ(message.attachments[1].contentType, "image/png");
    EXPECT_EQ(message.attachments[1].fileName, "pixel été.png");  // RFC 2231
    // Pairs a listing position with the file holding the expected bytes. The PNG's file on disk
    // has a plain name, unlike the decoded display name checked above.
    const std::pair<uint32_t, std::string> files[] = {{0, "report.pdf"}, {1, "pixel.png"}};
    for (const auto& [index, file] : files) {
        // The part's own index field is passed, not its position in the list, so the lookup stays
        // correct whatever numbering the reader uses.
        std::optional<Attachment> part = DecodeAttachment(raw, message.attachments[index].index);
        ASSERT_TRUE(part) << file;
        EXPECT_EQ(part->bytes, WebFixture(file)) << file;
        // The listed size must equal the decoded byte count, so it measures the content, not its
        // transfer-encoded form.
        EXPECT_EQ(message.attachments[index].size, part->bytes.size());
        EXPECT_EQ(part->contentType, message.attachments[index].contentType);
    }
    // Index 2 lies past the two attachments, and the quoted-printable fixture has no attachment at
    // all. Both lookups must give an empty optional rather than some other part.
    EXPECT_FALSE(DecodeAttachment(raw, 2));
    EXPECT_FALSE(DecodeAttachment(WebFixture("qp-utf8.eml"), 0));
}

TEST(MessageReader, ListsAForwardedMessageAsAnAttachment) {
    // An inline message with boundary "f": one text part, then a forwarded message whose own
    // header and body run up to the closing boundary.
    std::string raw =
        "From: a@example.org\r\nSubject: fwd\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"f\"\r\n\r\n--f\r\n"
        "Content-Type: text/plain\r\n\r\nSee below.\r\n--f\r\n"
        "Content-Type: message/rfc822\r\n\r\n"
        "From: b@example.org\r\nSubject: inner\r\n\r\nInner text.\r\n--f--\r\n";
    DecodedMessage message;
    std::string problem;
    ASSERT_TRUE(DecodeMessage(raw, message, problem));
    // The forwarded message's body is not merged into the outer text; only the first part's text
    // appears.
    EXPECT_EQ(AllText(message), "See below.\n");
    ASSERT_EQ(message.attachments.size(), 1u);
    EXPECT_EQ(message.attachments[0].contentType, "message/rfc822");
    // The forwarded part carries no file name, so the reader supplies this default name for saving
    // it.
    EXPECT_EQ(message.attachments[0].fileName, "message.eml");
    // Passes 0 directly, relying on the sole listed attachment having index 0. The bytes must hold
    // the inner message's own header and body.
    std::optional<Attachment> inner = DecodeAttachment(raw, 0);
    ASSERT_TRUE(inner);
    EXPECT_NE(inner->bytes.find("Subject: inner"), std::string::npos) << inner->bytes;
    EXPECT_NE(inner->bytes.find("Inner text."), std::string::npos) << inner->bytes;
}

// A charset label, raw bytes in that charset, and the exact UTF-8 expected. An empty label stands
// for text that has no charset at all.
struct CharsetCase {
    std::string charset;
    std::string bytes;
    std::string utf8;
};

// An empty label is shown as "(none)", so the generated test name stays readable.
void PrintTo(const CharsetCase& c, std::ostream* out) {
    *out << (c.charset.empty() ? "(none)" : c.charset);
}

class Charsets : public ::testing::TestWithParam<CharsetCase> {};

// ConvertToUtf8 returns a string rather than a status. Every case, including unknown labels and
// broken input, must therefore yield usable UTF-8 instead of failing.
TEST_P(Charsets, ConvertIntoValidUtf8) {
    EXPECT_EQ(ConvertToUtf8(GetParam().bytes, GetParam().charset), GetParam().utf8);
}

// Labels are matched regardless of case. Invalid or truncated UTF-8 and an embedded NUL each
// become U+FFFD (bytes EF BF BD). A us-ascii label with an 8-bit byte is read leniently rather
// than replaced, and an unknown label still passes ASCII text through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, Charsets,
    ::testing::Values(CharsetCase{"utf-8", "caf\xC3\xA9", "café"},
                      // invalid and cut sequences are replaced, never passed on
                      CharsetCase{"UTF-8",
                                  "a\xFF"
                                  "b\xC3",
                                  "a\xEF\xBF\xBD"
                                  "b\xEF\xBF\xBD"},
                      CharsetCase{"utf-8", std::string("a\0b", 3),
                                  "a\xEF\xBF\xBD"
                                  "b"},
                      CharsetCase{"ISO-8859-1", "caf\xE9", "café"},
                      CharsetCase{"windows-1252", "\x80 \x93quoted\x94", "€ “quoted”"},
                      CharsetCase{"iso-8859-15", "\xA4", "€"},
                      CharsetCase{"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
                      // unlabelled 8-bit text that is not UTF-8: read as windows-1252
                      CharsetCase{"", "\xE9t\xE9", "été"},
                      CharsetCase{"us-ascii", "na\xEFve", "naïve"},
                      CharsetCase{"x-no-such-charset", "plain", "plain"},
                      // a byte shift-JIS cannot read is replaced, the rest converts
                      CharsetCase{"shift_jis", "\x82\xA0\xFF", "あ\xEF\xBF\xBD"}));

// An HTML snippet and the exact plain text it must become.
struct HtmlCase {
    std::string html;
    std::string text;
};

void PrintTo(const HtmlCase& c, std::ostream* out) {
    *out << c.html;
}

class Html : public ::testing::TestWithParam<HtmlCase> {};

// The output is compared exactly, so every line break and space in the expected text matters.
TEST_P(Html, BecomesPlainText) {
    EXPECT_EQ(HtmlToText(GetParam().html), GetParam().text);
}

// A paragraph end gives a blank line and br, in any case, gives one newline. Script and style
// contents vanish even when an attribute holds '>', the end tag has a space, or the element never
// closes. Entities decode once, while NUL and out-of-range references become U+FFFD. Unknown or
// bare ampersands, and a lone '<', stay as written, comments vanish whole, and whitespace runs
// collapse to one space.
INSTANTIATE_TEST_SUITE_P(
    Table, Html,
    ::testing::Values(HtmlCase{"<p>one</p><p>two</p>", "one\n\ntwo"},
                      HtmlCase{"a<br>b<BR/>c", "a\nb\nc"},
                      HtmlCase{"x<SCRIPT type=\"a>b\">alert(1)</script >y", "xy"},
                      HtmlCase{"x<style>p{}</STYLE>y<script>never closed", "xy"},
                      HtmlCase{"<a href=\"javascript:alert(1)\" title='>'>link</a>", "link"},
                      HtmlCase{"&lt;b&gt; &amp;amp; &#65;&#x42; &#0; &#x110000; &bogus; & alone",
                               "<b> &amp; AB \xEF\xBF\xBD \xEF\xBF\xBD &bogus; & alone"},
                      HtmlCase{"<!-- <script>x</script> -->kept", "kept"},
                      HtmlCase{"1 < 2 and  \n  spaces", "1 < 2 and spaces"}));

// Guards against unbounded nesting and part lists. A 5000-deep multipart nest and a 5000-deep
// chain of message/rfc822 must still decode and keep the top subject. A flat list of siblings is
// listed at 300 parts but not at 2000.
TEST(MessageReader, BoundsWorkOnDeeplyNestedAndManyParts) {
    std::string header = "From: a@example.org\r\nSubject: nested\r\nMIME-Version: 1.0\r\n";
    // Nested multiparts, each with its own boundary, far deeper than allowed.
    std::string nested = header + "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
    // Each level opens part b<i>, whose header declares boundary b<i+1>. No closing boundary is
    // ever written, so unterminated parts must be handled as well.
    const int depth = 5000;
    for (int i = 0; i < depth; ++i)
        nested += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"b" +
                  std::to_string(i + 1) + "\"\r\n\r\n";
    // The only text part sits at the very bottom, beyond any depth bound. The test asks only that
    // decoding succeed with the top-level fields intact.
    nested += "--b" + std::to_string(depth) + "\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n";
    DecodedMessage message;
    std::string problem;
    ASSERT_TRUE(DecodeMessage(nested, message, problem));
    EXPECT_EQ(message.subject, "nested");
    // No attachment is reachable in the nest, so index 0 finds nothing.
    EXPECT_FALSE(DecodeAttachment(nested, 0));

    // Messages nested in messages, as deep.
    std::string messages = header;
    // Each level is a header followed by an empty line, so the next level's header begins the
    // body, giving messages nested in messages.
    for (int i = 0; i < depth; ++i) messages += "Content-Type: message/rfc822\r\n\r\n";
    messages += "Subject: innermost\r\n\r\ntext\r\n";
    ASSERT_TRUE(DecodeMessage(messages, message, problem));
    // The outer subject must win; "innermost" at the bottom must not replace it.
    EXPECT_EQ(message.subject, "nested");

    // Many parts side by side: listed up to the bound, read as plain text past it.
    auto siblings = [&](int count) {
        std::string many = header + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n";
        for (int i = 0; i < count; ++i)
            many += "--m\r\nContent-Type: application/octet-stream\r\n\r\npart " +
                    std::to_string(i) + "\r\n";
        return many + "--m--\r\n";
    };
    // 300 parts lie within the bound, so all are listed. The last part's bytes come back without
    // the CRLF that precedes the next boundary.
    std::string some = siblings(300);
    ASSERT_TRUE(DecodeMessage(some, message, problem));
    ASSERT_EQ(message.attachments.size(), 300u);
    std::optional<Attachment> last = DecodeAttachment(some, 299);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes, "part 299");
    // 2000 parts exceed the bound, so nothing is listed as an attachment. The whole body becomes
    // one text part that still contains the last part's content.
    ASSERT_TRUE(DecodeMessage(siblings(2000), message, problem));
    EXPECT_TRUE(message.attachments.empty());
    ASSERT_EQ(message.textParts.size(), 1u);
    EXPECT_NE(message.textParts[0].find("part 1999"), std::string::npos);
}

// The inputs are empty input, blank lines only, text without any header, and an undecodable
// encoded word followed by non-UTF-8 body bytes. The return value is ignored, because only the
// outputs must stay valid UTF-8.
TEST(MessageReader, ReadsWhatIsNoMailWithoutFailing) {
    for (std::string raw : {std::string(), std::string("\r\n\r\n"), std::string("no header at all"),
                            std::string("Subject: =?utf-8?b?////?=\r\n\r\n\xFF\xFE")}) {
        DecodedMessage message;
        std::string problem;
        (void)DecodeMessage(raw, message, problem);
        EXPECT_TRUE(IsValidUtf8(message.subject + AllText(message)));
    }
}

}  // namespace
}  // namespace vorna
