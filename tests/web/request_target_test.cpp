// Request targets: what a page may be asked for, and every trick that would make a path
// mean another place refused.
#include "web/request_target.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

// One refused target and a short label; PrintTo makes the label, not the raw target, name the case
// in test output.
struct Refused {
    const char* target;
    const char* why;
};

void PrintTo(const Refused& r, std::ostream* os) {
    *os << r.why;
}

class RefusedTargets : public ::testing::TestWithParam<Refused> {};

// Each target must fail and must also leave a non-empty problem text for the caller to report.
TEST_P(RefusedTargets, AreRefusedWithAReason) {
    RequestTarget target;
    std::string problem;
    EXPECT_FALSE(ParseRequestTarget(GetParam().target, target, problem)) << GetParam().target;
    EXPECT_FALSE(problem.empty());
}

// The cases cover literal, encoded and half-encoded dot segments, encoded separators in either hex
// case, control bytes, empty segments, broken or cut escapes, invalid and over-long UTF-8, targets
// that are not in origin form, and NUL or bad UTF-8 in the query.
INSTANTIATE_TEST_SUITE_P(
    PathTricks, RefusedTargets,
    ::testing::Values(
        Refused{"/lists/../../etc/passwd", "dot-dot"},
        Refused{"/lists/%2e%2e/secret", "encoded dot-dot"},
        Refused{"/lists/.%2E/x", "half-encoded dot-dot"}, Refused{"/lists/./friends", "dot"},
        Refused{"/lists/a%2Fb/", "encoded slash"},
        Refused{"/lists/a%2fb/", "encoded slash, lower case"},
        Refused{"/lists/a%5Cb/", "encoded back slash"}, Refused{"/lists/a\\b/", "back slash"},
        Refused{"/lists/a%00b/", "encoded NUL"}, Refused{"/lists/a%0Ab/", "encoded line feed"},
        Refused{"/lists//friends", "empty segment"}, Refused{"/lists/%zz", "bad escape"},
        Refused{"/lists/%4", "cut escape"}, Refused{"/lists/%C0%AF", "over-long UTF-8 slash"},
        Refused{"/lists/%FF", "no UTF-8"}, Refused{"lists/friends", "no leading slash"},
        Refused{"http://evil/x", "absolute form"}, Refused{"/search?q=%00", "NUL in the query"},
        Refused{"/search?q=%E0%80", "bad UTF-8 in the query"}));

TEST(RequestTargets, DecodeSegmentsAndQueryOneByOne) {
    RequestTarget target;
    std::string problem;
    // The path is split into segments before decoding, so %C3%BC becomes a letter inside its
    // segment; in the query "+" becomes a blank and %26 an ampersand that does not end the pair.
    ASSERT_TRUE(
        ParseRequestTarget("/lists/fr%C3%BChling/2026-12/?q=a+b%26c&page=2", target, problem))
        << problem;
    // "lists", the decoded name and "2026-12" make three segments; the final slash sets
    // trailingSlash instead of adding an empty segment.
    ASSERT_EQ(target.segments.size(), 3u);
    EXPECT_EQ(target.segments[1], "fr\xC3\xBChling");
    EXPECT_TRUE(target.trailingSlash);
    EXPECT_EQ(ValueOf(target.query, "q"), "a b&c");
    EXPECT_EQ(ValueOf(target.query, "page"), "2");
    // A key that is absent reads as an empty string.
    EXPECT_EQ(ValueOf(target.query, "missing"), "");

    ASSERT_TRUE(ParseRequestTarget("/", target, problem));
    EXPECT_TRUE(target.segments.empty());
    // A "+" in a path is a plus, not a blank.
    ASSERT_TRUE(ParseRequestTarget("/unsubscribe/a+b", target, problem));
    EXPECT_EQ(target.segments[1], "a+b");
}

TEST(RequestTargets, OverLongTargetsAreRefused) {
    RequestTarget target;
    std::string problem;
    // One slash plus kLongestTarget letters is one byte over the limit.
    EXPECT_FALSE(ParseRequestTarget("/" + std::string(kLongestTarget, 'a'), target, problem));
}

TEST(FormText, ReadsTheOneClickBodyAndRefusesBrokenOnes) {
    std::vector<std::pair<std::string, std::string>> pairs;
    ASSERT_TRUE(ParseFormText("List-Unsubscribe=One-Click", pairs));
    EXPECT_EQ(ValueOf(pairs, "List-Unsubscribe"), "One-Click");
    // The empty piece between "&&" is dropped while "b=" and a bare "c" are kept, giving three
    // pairs.
    ASSERT_TRUE(ParseFormText("a=1&&b=&c", pairs));
    EXPECT_EQ(pairs.size(), 3u);
    // A cut escape and an escaped control byte each make the whole body fail.
    EXPECT_FALSE(ParseFormText("a=%", pairs));
    EXPECT_FALSE(ParseFormText("a=%01", pairs));
}

TEST(UrlComponents, EscapeEverythingButUnreserved) {
    EXPECT_EQ(EscapeUrlComponent("a b/c?d&e\"<"), "a%20b%2Fc%3Fd%26e%22%3C");
    EXPECT_EQ(EscapeUrlComponent("Az09-._~"), "Az09-._~");
    // What is escaped reads back as it was.
    RequestTarget target;
    std::string problem;
    std::string odd = "fr\xC3\xBChling & co";
    // Escaping and then parsing returns the original bytes, including the UTF-8 letter, blanks and
    // the ampersand.
    ASSERT_TRUE(ParseRequestTarget("/x/" + EscapeUrlComponent(odd), target, problem));
    EXPECT_EQ(target.segments[1], odd);
}

}  // namespace
}  // namespace vorna
