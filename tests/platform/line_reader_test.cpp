// The one line reader: the same lines whatever the pieces the input arrives in and
// whatever the block size, cut lines marked, and a read failure never taken for the end.
#include "platform/line_reader.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorna {
namespace {

struct Read {
    std::vector<std::string> lines;
    std::vector<bool> cut;
    bool failed = false;
};

Read ReadAll(ByteSource& source, size_t block, size_t limit) {
    LineReader reader(source, block);
    Read out;
    std::string line;
    while (reader.ReadLine(line, limit)) {
        out.lines.push_back(line);
        out.cut.push_back(reader.LastLineCut());
    }
    out.failed = reader.Failed();
    return out;
}

const std::string kInput =
    "first\r\n"
    "\r\n"
    "a line long enough to be cut at ten\r\n"
    "cr\rinside\n"
    "\x1A\n"
    "last without LF";

TEST(LineReader, SameLinesForEveryPieceAndBlockSize) {
    const std::vector<std::string> expected = {"first",    "",     "a line lon",
                                               "crinside", "\x1A", "last witho"};
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, kInput.size()}) {
        for (size_t block : {size_t{1}, size_t{2}, size_t{5}, size_t{6}, size_t{7}, size_t{64}}) {
            StringSource source(kInput, chunk);
            Read got = ReadAll(source, block, 10);
            EXPECT_EQ(got.lines, expected) << "chunk " << chunk << " block " << block;
            EXPECT_EQ(got.cut, (std::vector<bool>{false, false, true, false, false, true}))
                << "chunk " << chunk << " block " << block;
            EXPECT_FALSE(got.failed);
        }
    }
}

TEST(LineReader, CrLfSplitAcrossBlocksAndEmptyInput) {
    StringSource split("ab\r\ncd\r\n", 3);  // "ab\r" then "\ncd" then "\r\n"
    EXPECT_EQ(ReadAll(split, 3, 100).lines, (std::vector<std::string>{"ab", "cd"}));
    StringSource empty("");
    Read none = ReadAll(empty, 8, 100);
    EXPECT_TRUE(none.lines.empty());
    EXPECT_FALSE(none.failed);
}

// Gives its text, then fails (as a disk or a socket would), errno EIO.
class FailAfter : public ByteSource {
  public:
    explicit FailAfter(std::string text) : text_(std::move(text)) {}
    long ReadSome(char* buffer, size_t size) override {
        if (position_ >= text_.size()) {
            errno = EIO;
            return -1;
        }
        size_t n = std::min(size, text_.size() - position_);
        text_.copy(buffer, n, position_);
        position_ += n;
        return static_cast<long>(n);
    }

  private:
    std::string text_;
    size_t position_ = 0;
};

TEST(LineReader, AReadFailureIsStickyAndNotTheEnd) {
    FailAfter source("one\ntwo\nhalf a li");
    LineReader reader(source, 4);
    std::string line;
    ASSERT_TRUE(reader.ReadLine(line, 100));
    EXPECT_EQ(line, "one");
    ASSERT_TRUE(reader.ReadLine(line, 100));
    EXPECT_EQ(line, "two");
    // The line that was being read when the failure came is not handed out as whole.
    EXPECT_FALSE(reader.ReadLine(line, 100));
    EXPECT_TRUE(reader.Failed());
    EXPECT_EQ(reader.Error(), EIO);
    EXPECT_FALSE(reader.ErrorReason().empty());
    EXPECT_FALSE(reader.ReadLine(line, 100));  // stays failed
    bool complete = false;
    EXPECT_FALSE(reader.ReadPiece(line, 10, complete));
    EXPECT_FALSE(reader.CopyRest([](std::string_view) { return true; }));
}

TEST(LineReader, PiecesAndTheUnchangedRest) {
    for (size_t chunk : {size_t{1}, size_t{4}, size_t{100}}) {
        StringSource source("abcdefgh\r\nij\nREST\r\nbytes", chunk);
        LineReader reader(source, 3);
        std::string piece;
        bool complete = false;
        std::vector<std::string> pieces;
        for (int i = 0; i < 4 && reader.ReadPiece(piece, 5, complete); ++i)
            pieces.push_back(piece + (complete ? "|" : "+"));
        std::string rest;
        EXPECT_TRUE(reader.CopyRest([&](std::string_view block) {
            rest.append(block);
            return true;
        }));
        // The first three pieces consumed "abcdefgh\r\nij\n"; the fourth read "REST".
        EXPECT_EQ(pieces.size(), 4u) << "chunk " << chunk;
        EXPECT_EQ(pieces[0], "abcde+");
        EXPECT_EQ(pieces[1], "fgh|");
        EXPECT_EQ(pieces[2], "ij|");
        EXPECT_EQ(pieces[3], "REST|");
        EXPECT_EQ(rest, "bytes");
    }
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

TEST(LineReader, MailLineEndsAndNulAtEveryPieceSize) {
    const std::string input = std::string("a\r\nb\rc\nd\r\re\0f\r", 14) + "\ng";
    const std::vector<std::string> expected = {"a", "b", "c", "d", "", "ef", "g"};
    const std::vector<std::string> ends = {"\r\n", "\r", "\n", "\r", "\r", "\r\n", ""};
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, input.size()}) {
        StringSource source(input, chunk);
        LineReader reader(source, 2, LineEnds::kMail);
        std::vector<std::string> lines, lineEnds;
        std::string line;
        while (reader.ReadLine(line, 100)) {
            lines.push_back(line);
            lineEnds.emplace_back(reader.LastLineEnd());
        }
        EXPECT_EQ(lines, expected) << "chunk " << chunk;
        EXPECT_EQ(lineEnds, ends) << "chunk " << chunk;
        // Exact: pieces and their ends put together give the input back, byte for byte.
        StringSource again(input, chunk);
        LineReader pieces(again, 2, LineEnds::kMailExact);
        std::string rebuilt, piece;
        bool complete = false;
        while (pieces.ReadPiece(piece, 3, complete)) {
            rebuilt += piece;
            if (complete) rebuilt += pieces.LastLineEnd();
        }
        EXPECT_EQ(rebuilt, input) << "chunk " << chunk;
    }
    // After a line ended by CR, a following LF is part of that end, also for the rest.
    StringSource source("x\r\nrest", 1);
    LineReader reader(source, 1, LineEnds::kMail);
    std::string line, rest;
    ASSERT_TRUE(reader.ReadLine(line, 10));
    EXPECT_TRUE(reader.CopyRest([&](std::string_view block) {
        rest.append(block);
        return true;
    }));
    EXPECT_EQ(rest, "rest");
}

}  // namespace
}  // namespace vorna
