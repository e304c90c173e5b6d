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

std::string Header(std::string_view flagAndRest) {
    return std::string("V000\0\0\0\0\0", 9) + std::string(flagAndRest);
}

struct BrokenCase {
    const char* label;
    std::string bytes;
    const char* reason;  // a part of the problem text
};
void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.label;
}

class BrokenHeader : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenHeader, IsRefusedWithItsReason) {
    ForwardHeader header;
    std::string problem;
    EXPECT_FALSE(ParseForwardHeader(GetParam().bytes, header, problem));
    EXPECT_NE(problem.find(GetParam().reason), std::string::npos) << problem;
    EXPECT_TRUE(header.recipients.empty());
}

const std::string kLongAddress = std::string(250, 'a') + "@b.org";

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenHeader,
    ::testing::Values(
        BrokenCase{"empty", "", "not a forward file"},
        BrokenCase{"wrong magic", "V001" + std::string(6, '\0') + "<>(a@b.org)",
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
        BrokenCase{"recipient too long", Header("\1a@b.org(" + kLongAddress + ")"),
                   "recipient 1"}));

struct GoodCase {
    const char* label;
    std::string sender;
    std::vector<std::string> recipients;
};
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.label;
}

class WrittenByTheDaemon : public ::testing::TestWithParam<GoodCase> {};

// The daemon's own writer and the companion's reader agree, message bytes included.
TEST_P(WrittenByTheDaemon, IsReadBackWhole) {
    test::TempDir dir;
    const std::string message = "Subject: x\r\n\r\n(a) body, with (parentheses)\r\n";
    StringSource source(message);
    ForwardOutcome written =
        WriteForwardFile(dir.Path() + "/", GetParam().sender, GetParam().recipients, source);
    ASSERT_TRUE(written.handedOver) << written.problem;
    DirSearch search;
    ASSERT_TRUE(search.First(dir.Path() + "/*.fwd", false, false));
    std::string bytes = test::ReadFile(dir / search.Entry().name);

    ForwardHeader header;
    std::string problem;
    ASSERT_TRUE(ParseForwardHeader(bytes, header, problem)) << problem;
    EXPECT_EQ(header.sender, GetParam().sender);
    EXPECT_EQ(header.recipients, GetParam().recipients);
    EXPECT_EQ(bytes.substr(header.messageOffset), message);
    EXPECT_EQ(ForwardHeaderBytes(header.sender, header.recipients),
              bytes.substr(0, header.messageOffset));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrittenByTheDaemon,
    ::testing::Values(GoodCase{"one recipient", "list-bounces@lists.org", {"a@b.org"}},
                      GoodCase{"null sender", "<>", {"a@b.org", "c@d.org"}},
                      GoodCase{"a hundred recipients", "x@y.org", [] {
                                   std::vector<std::string> r;
                                   for (int i = 0; i < 100; ++i)
                                       r.push_back("m" + std::to_string(i) + "@example.org");
                                   return r;
                               }()}));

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
