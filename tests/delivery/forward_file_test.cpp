// The forward-file header as the companion reads it: every layout the daemon writes is
// read back whole, and every broken or hostile header is refused with a reason.
#include "delivery/forward_file.h"

#include <gtest/gtest.h>

#include <ostream>

#include "delivery/hand_off.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "support/test_support.h"

namespace vorna {
namespace {

// Builds a "V000" header: the nine-byte fixed part followed by the flag byte and the rest as
// given. The explicit length 9 is needed because the literal holds NULs, and without it the string
// would stop after "V000".
std::string Header(std::string_view flagAndRest) {
    return std::string("V000\0\0\0\0\0", 9) + std::string(flagAndRest);
}

// A header whose recipients have blocks of their own.
std::string BlockHeader(std::string_view flagAndRest) {
    // Same fixed part under "V001", where the parser expects one length-prefixed block per
    // recipient after the closing parenthesis.
    return std::string("V001\0\0\0\0\0", 9) + std::string(flagAndRest);
}

// One refused input: label names the case, bytes are fed whole to the parser, and reason need only
// appear somewhere in the problem text.
struct BrokenCase {
    const char* label;
    std::string bytes;
    const char* reason;  // a part of the problem text
};
// Lets gtest show the label instead of dumping bytes that hold NULs and control characters.
void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.label;
}

class BrokenHeader : public ::testing::TestWithParam<BrokenCase> {};

// Besides the refusal and its reason, the header must be left without recipients, so a failed
// parse never passes on a partial list.
TEST_P(BrokenHeader, IsRefusedWithItsReason) {
    ForwardHeader header;
    std::string problem;
    EXPECT_FALSE(ParseForwardHeader(GetParam().bytes, header, problem));
    EXPECT_NE(problem.find(GetParam().reason), std::string::npos) << problem;
    EXPECT_TRUE(header.recipients.empty());
}

// 256 characters. One copy is a recipient too long; two copies as sender (512 bytes before "(")
// are refused as "sender not ended", so the search for the opening parenthesis gives up before
// that far.
const std::string kLongAddress = std::string(250, 'a') + "@b.org";

// Block syntax is a decimal length, a colon, then that many bytes, e.g. "6:X: y\r\n" is six bytes.
// "90:" reaches past the file's end ("cut off"), and "06" is refused for its leading zero. In the
// NUL case the explicit 26 counts every byte so the embedded NUL stays in the string, and the same
// holds for 17 in the null-flag case.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenHeader,
    ::testing::Values(
        BrokenCase{"empty", "", "not a forward file"},
        BrokenCase{"wrong magic", "V002" + std::string(6, '\0') + "<>(a@b.org)",
                   "not a forward file"},
        BrokenCase{"cut in the fixed part", std::string("V000\0\0\0", 7), "not a forward file"},
        BrokenCase{"flag 2", Header(std::string("\2a@b.org(c@d.org)")), "flag"},
        BrokenCase{"flag says sender, sender null", Header(std::string("\1<>(c@d.org)")), "flag"},
        BrokenCase{"flag says null, sender given", Header(std::string("\0a@b.org(c@d.org)", 17)),
                   "flag"},
        BrokenCase{"no opening parenthesis", Header("\1a@b.org c@d.org)"), "sender not ended"},
        BrokenCase{"sender too long", Header("\1" + kLongAddress + kLongAddress + "(c@d.org)"),
                   "sender not ended"},
        BrokenCase{"sender with CR LF", Header("\1a@b.org\r\nRCPT TO:<x@y.org>(c@d.org)"),
                   "sender is not a usable"},
        BrokenCase{"no closing parenthesis", Header("\1a@b.org(c@d.org"), "not ended by \")\""},
        BrokenCase{"no recipient", Header("\1a@b.org()"), "no recipient"},
        BrokenCase{"empty recipient between commas", Header("\1a@b.org(c@d.org,,e@f.org)"),
                   "recipient 2"},
        BrokenCase{"recipient with a line break", Header("\1a@b.org(c@d.org\r\nDATA)"),
                   "recipient 1"},
        BrokenCase{"recipient without @", Header("\1a@b.org(c@d.org,postmaster)"), "recipient 2"},
        BrokenCase{"recipient too long", Header("\1a@b.org(" + kLongAddress + ")"), "recipient 1"},
        // Blocks go into the header that is sent: nothing in them may end it early, add a
        // body or reach past the block.
        BrokenCase{"blocks missing", BlockHeader("\1a@b.org(c@d.org)"), "block 1"},
        BrokenCase{"second block missing", BlockHeader("\1a@b.org(c@d.org,e@f.org)6:X: y\r\n"),
                   "block 2"},
        BrokenCase{"block length not a number", BlockHeader("\1a@b.org(c@d.org)x6:X: y\r\n"),
                   "block 1"},
        BrokenCase{"block length with a leading zero", BlockHeader("\1a@b.org(c@d.org)06:X: y\r\n"),
                   "block 1"},
        BrokenCase{"block longer than the file", BlockHeader("\1a@b.org(c@d.org)90:X: y\r\n"),
                   "cut off"},
        BrokenCase{"block over the limit",
                   BlockHeader("\1a@b.org(c@d.org)99999:X: " + std::string(99995, 'y') + "\r\n"),
                   "longer than"},
        BrokenCase{"block with an empty line (a body of its own)",
                   BlockHeader("\1a@b.org(c@d.org)18:X: y\r\n\r\nInjected\r\n"),
                   "no header fields"},
        BrokenCase{"block line without its CR LF", BlockHeader("\1a@b.org(c@d.org)5:X: y\n"),
                   "no header fields"},
        BrokenCase{"block starting as a continuation", BlockHeader("\1a@b.org(c@d.org)6: X: y\r\n"),
                   "no header fields"},
        BrokenCase{"block line without a name", BlockHeader("\1a@b.org(c@d.org)6:Xy z\r\n"),
                   "no header fields"},
        BrokenCase{"block with a NUL",
                   BlockHeader(std::string("\1a@b.org(c@d.org)7:X: \0y\r\n", 26)),
                   "no header fields"}));

// blocks defaults to empty, which yields a "V000" file; a non-empty list yields "V001" with one
// block per recipient.
struct GoodCase {
    const char* label;
    std::string sender;
    std::vector<std::string> recipients;
    std::vector<std::string> blocks = {};  // by recipient: a "V001" file
};
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.label;
}

class WrittenByTheDaemon : public ::testing::TestWithParam<GoodCase> {};

// The daemon's own writer and the companion's reader agree, message bytes included.
TEST_P(WrittenByTheDaemon, IsReadBackWhole) {
    // Each run writes into its own temporary directory, so the single ".fwd" found by the search
    // is the one just written.
    test::TempDir dir;
    // Parentheses and commas in the body check that the reader stops at the header's own ")" and
    // never reads message bytes as recipients.
    const std::string message = "Subject: x\r\n\r\n(a) body, with (parentheses)\r\n";
    StringSource source(message);
    ForwardOutcome written = WriteForwardFile(dir.Path() + "/", GetParam().sender,
                                              GetParam().recipients, source, GetParam().blocks);
    ASSERT_TRUE(written.handedOver) << written.problem;
    DirSearch search;
    ASSERT_TRUE(search.First(dir.Path() + "/*.fwd", false, false));
    std::string bytes = test::ReadFile(dir / search.Entry().name);

    ForwardHeader header;
    std::string problem;
    ASSERT_TRUE(ParseForwardHeader(bytes, header, problem)) << problem;
    EXPECT_EQ(header.sender, GetParam().sender);
    EXPECT_EQ(header.recipients, GetParam().recipients);
    EXPECT_EQ(header.blocks, GetParam().blocks);
    EXPECT_EQ(bytes.substr(0, 4), GetParam().blocks.empty() ? "V000" : "V001");
    // messageOffset is where the header ends; everything after it must be the message unchanged.
    EXPECT_EQ(bytes.substr(header.messageOffset), message);
    // Rebuilding the header from the parsed fields must give back the exact bytes, so writer,
    // reader and ForwardHeaderBytes agree byte for byte.
    EXPECT_EQ(ForwardHeaderBytes(header.sender, header.recipients, header.blocks),
              bytes.substr(0, header.messageOffset));
    // Cut short of its end, it says more of the file may make it whole.
    bool truncated = false;
    // Cutting one byte short of the message start leaves a header that is incomplete, not
    // malformed, so truncated must be set rather than a plain refusal.
    size_t cut = header.messageOffset - 1;
    EXPECT_FALSE(ParseForwardHeader(bytes.substr(0, cut), header, problem, &truncated));
    EXPECT_TRUE(truncated) << "cut at " << cut << ": " << problem;
}

// The last case includes an empty block for its third recipient and a folded line ("\tb=abc")
// inside a block; both are accepted, while a block that starts with whitespace is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrittenByTheDaemon,
    ::testing::Values(GoodCase{"one recipient", "list-bounces@lists.org", {"a@b.org"}},
                      GoodCase{"null sender", "<>", {"a@b.org", "c@d.org"}},
                      GoodCase{"a hundred recipients", "x@y.org",
                               [] {
                                   std::vector<std::string> r;
                                   for (int i = 0; i < 100; ++i)
                                       r.push_back("m" + std::to_string(i) + "@example.org");
                                   return r;
                               }()},
                      GoodCase{
                          "blocks of each recipient's own",
                          "list-bounces@lists.org",
                          {"a@b.org", "c@d.org", "e@f.org"},
                          {"List-Unsubscribe: <https://l.org/u/AAA>\r\n"
                           "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
                           "DKIM-Signature: v=1; a=rsa-sha256;\r\n\tb=abc\r\nX: (y)\r\n", ""}}));

// The limit for files with blocks is kForwardBlockRecipientCount; one over is refused with "more
// than".
TEST(ForwardHeaderLimits, AFileWithBlocksHoldsFewerRecipients) {
    std::vector<std::string> many(kForwardBlockRecipientCount + 1, "a@b.org");
    std::vector<std::string> blocks(many.size(), "X: y\r\n");
    ForwardHeader header;
    std::string problem;
    EXPECT_FALSE(ParseForwardHeader(ForwardHeaderBytes("x@y.org", many, blocks), header, problem));
    EXPECT_NE(problem.find("more than"), std::string::npos) << problem;
    // The writer refuses what the reader would.
    test::TempDir dir;
    StringSource source("Subject: x\r\n\r\nbody\r\n");
    // WriteForwardFile must refuse the same count, so the daemon never hands over a file the
    // companion would reject.
    ForwardOutcome written = WriteForwardFile(dir.Path() + "/", "x@y.org", many, source, blocks);
    EXPECT_FALSE(written.handedOver);
    // Both lists shrink together, keeping one block per recipient, and exactly the limit then
    // parses.
    many.pop_back();
    blocks.pop_back();
    EXPECT_TRUE(ParseForwardHeader(ForwardHeaderBytes("x@y.org", many, blocks), header, problem))
        << problem;
}

// Without blocks the bound is kForwardRecipientCount: one over is refused, and exactly that many
// parses.
TEST(ForwardHeaderLimits, TheRecipientCountIsBounded) {
    std::vector<std::string> many(kForwardRecipientCount + 1, "a@b.org");
    std::string bytes = ForwardHeaderBytes("x@y.org", many);
    ForwardHeader header;
    std::string problem;
    EXPECT_FALSE(ParseForwardHeader(bytes, header, problem));
    EXPECT_NE(problem.find("more than"), std::string::npos) << problem;
    many.pop_back();
    EXPECT_TRUE(ParseForwardHeader(ForwardHeaderBytes("x@y.org", many), header, problem))
        << problem;
}

}  // namespace
}  // namespace vorna
