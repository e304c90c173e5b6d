// The header scanner: fields with their continuation lines, the end of the block, bounds,
// and the boundary search, whatever the pieces the message arrives in.
#include "text/header_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorna {
namespace {

// Runs the scanner over the message as the source hands it out in pieces of chunk bytes, and
// collects each field's lines. endedAtEmpty, if given, receives EndedAtEmptyLine(). after, if
// given, receives the next line the reader yields once the scanner stops, read with a limit of
// 100.
std::vector<std::vector<std::string>> Fields(std::string_view message, size_t chunk,
                                             bool* endedAtEmpty = nullptr,
                                             std::string* after = nullptr) {
    StringSource source(message, chunk);
    LineReader reader(source, 7);
    HeaderScanner scanner(reader);
    std::vector<std::vector<std::string>> out;
    HeaderField field;
    while (scanner.Next(field)) out.push_back(field.lines);
    if (endedAtEmpty) *endedAtEmpty = scanner.EndedAtEmptyLine();
    if (after) reader.ReadLine(*after, 100);
    return out;
}

TEST(HeaderScanner, FieldsWithContinuationsEndAtTheEmptyLine) {
    const std::string message =
        "From: \"A long display name\"\r\n"
        " <alice@example.org>\r\n"
        "Subject: hi\r\n"
        "X-Two:\r\n"
        "\tone\r\n"
        "\ttwo\r\n"
        "\r\n"
        "Body: not a header\r\n";
    // Sizes 1, 3 and the whole message must all give the same fields, so a field, a continuation
    // or a CR LF split across pieces must not change the result.
    for (size_t chunk : {size_t{1}, size_t{3}, message.size()}) {
        bool ended = false;
        std::string after;
        auto fields = Fields(message, chunk, &ended, &after);
        // Three fields: From with its space-led continuation, Subject, and X-Two with its two
        // tab-led continuations; the line after the empty line is never read as a header.
        ASSERT_EQ(fields.size(), 3u) << chunk;
        EXPECT_EQ(fields[0], (std::vector<std::string>{"From: \"A long display name\"",
                                                       " <alice@example.org>"}));
        EXPECT_EQ(fields[2], (std::vector<std::string>{"X-Two:", "\tone", "\ttwo"}));
        EXPECT_TRUE(ended);
        EXPECT_EQ(after, "Body: not a header");  // the body starts right after the empty line
    }
    HeaderField from;
    from.lines = {"From: \"A\"", " <a@b>"};
    // Is matches the name with its colon regardless of case, and Unfolded joins the lines as they
    // stand, with no CR LF between them: "From: \"A\"" + " <a@b>".
    EXPECT_TRUE(from.Is("FROM:"));
    EXPECT_EQ(from.Unfolded(), "From: \"A\" <a@b>");
}

TEST(HeaderScanner, NoEmptyLineAndAnOrphanContinuation) {
    bool ended = true;
    // A continuation with no field before it becomes a field of its own, and the last line is read
    // without a CR LF. ended is false because input ran out before any empty line.
    auto fields = Fields(" orphan\r\nA: 1\r\nB: 2", 1, &ended);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], (std::vector<std::string>{" orphan"}));
    EXPECT_EQ(fields[2], (std::vector<std::string>{"B: 2"}));
    EXPECT_FALSE(ended);
}

TEST(HeaderScanner, AFieldFoldedOverThousandsOfLinesStaysBounded) {
    std::string message = "X-Long: start\r\n";
    // 5000 continuation lines: the field keeps at most kFieldLineLimit + 1 lines, is marked cut,
    // and its remaining continuation lines are dropped rather than returned as the next field.
    for (int i = 0; i < 5000; ++i) message += " more\r\n";
    message += "Subject: after\r\n\r\n";
    StringSource source(message);
    LineReader reader(source);
    HeaderScanner scanner(reader);
    HeaderField field;
    ASSERT_TRUE(scanner.Next(field));
    EXPECT_TRUE(field.cut);
    EXPECT_LE(field.lines.size(), kFieldLineLimit + 1);
    ASSERT_TRUE(scanner.Next(field));
    EXPECT_EQ(field.lines.front(), "Subject: after");  // nothing of the long field leaks on
    EXPECT_FALSE(scanner.Next(field));
}

TEST(HeaderScanner, BoundarySearch) {
    struct Case {
        const char* text;
        std::optional<std::string> boundary;
    };
    // Quoting keeps spaces; the parameter name matches in any case; an unquoted value stops at ';'
    // or a space; an empty quoted value counts as no boundary; and the name must stand alone, so
    // "xboundary" does not match.
    const Case cases[] = {
        {" multipart/mixed; boundary=\"abc def\"", "abc def"},
        {" multipart/mixed; BOUNDARY=plain;charset=x", "plain"},
        {" multipart/mixed; boundary=tok more", "tok"},
        {" text/plain; charset=us-ascii", std::nullopt},
        {" multipart/mixed; boundary=\"\"", std::nullopt},
        {" multipart/mixed; xboundary=no", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(FindBoundaryInLine(c.text), c.boundary) << c.text;
}

}  // namespace
}  // namespace vorna
