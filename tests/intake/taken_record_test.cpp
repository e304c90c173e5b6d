// The record of messages taken: what a message is known by, how long it is remembered,
// and that a damaged record is reported without holding any mail back.
#include "intake/taken_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "support/test_support.h"

namespace vorna {
namespace {

// Times here are whole seconds, so an entry taken at kNow is still found at kNow +
// kTakenRecordDays * kDay and gone one second later.
constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'800'000'000;

// One pair of message texts and whether ReadMessageKey should give both the same digest.
struct KeyCase {
    const char* name;
    std::string first;
    std::string second;
    bool same;  // both give one key
};
// Lets gtest name a failing case by its name instead of dumping the two message texts.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class MessageKeys : public ::testing::TestWithParam<KeyCase> {};

// ReadMessageKey reads from a path, so each text is written to its own file first.
TEST_P(MessageKeys, TwoCopiesOfOneMessageShareAKeyAndTwoMessagesDoNot) {
    const KeyCase& c = GetParam();
    test::TempDir dir;
    test::WriteFile(dir / "a.MSG", c.first);
    test::WriteFile(dir / "b.MSG", c.second);
    MessageKey a = ReadMessageKey(dir / "a.MSG");
    MessageKey b = ReadMessageKey(dir / "b.MSG");
    // Every case expects a 64-character digest; on failure the key's problem text is printed.
    ASSERT_EQ(a.digest.size(), 64u) << a.problem;
    ASSERT_EQ(b.digest.size(), 64u) << b.problem;
    EXPECT_EQ(a.digest == b.digest, c.same);
}

// Starts with CRLF, which ends the header block of the text before it.
const std::string kBody = "\r\nHello all.\r\n";

// When a Message-ID is present it alone decides: header name case, extra spaces, folding and a
// trailing comment do not matter. Without one, trace lines such as Received or Delivered-To are
// left out, while other header lines and the body still count.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageKeys,
    ::testing::Values(
        KeyCase{"SameMessageIdOtherwiseDifferent",
                "Message-ID: <a1@example.org>\r\nFrom: a@example.org\r\nSubject: x\r\n" + kBody,
                "Received: from relay\r\nMessage-Id:   <a1@example.org> (the copy)\r\n"
                "From: a@example.org\r\nSubject: x\r\n\r\nother text\r\n",
                true},
        KeyCase{"FoldedMessageIdIsTheSame",
                "Message-ID: <a1@example.org>\r\nFrom: a@example.org\r\n" + kBody,
                "Message-ID:\r\n <a1@example.org>\r\nFrom: a@example.org\r\n" + kBody, true},
        KeyCase{"OtherMessageId", "Message-ID: <a1@example.org>\r\nFrom: a@example.org\r\n" + kBody,
                "Message-ID: <a2@example.org>\r\nFrom: a@example.org\r\n" + kBody, false},
        KeyCase{"NoMessageIdTraceLinesOfASecondDeliveryDoNotCount",
                "Return-Path: <a@example.org>\r\nReceived: by mx1; Sun, 13 Dec 2026\r\n"
                "From: a@example.org\r\nSubject: x\r\n" +
                    kBody,
                "Return-Path: <a@example.org>\r\nDelivered-To: list@example.org\r\n"
                "Received: by mx2;\r\n Mon, 14 Dec 2026\r\nX-Original-To: list@example.org\r\n"
                "From: a@example.org\r\nSubject: x\r\n" +
                    kBody,
                true},
        KeyCase{"NoMessageIdAnotherHeaderLine", "From: a@example.org\r\nSubject: x\r\n" + kBody,
                "From: a@example.org\r\nSubject: y\r\n" + kBody, false},
        KeyCase{"NoMessageIdSameHeaderOtherBody",
                "From: a@example.org\r\nSubject: help\r\n\r\nHELP\r\n",
                "From: a@example.org\r\nSubject: help\r\n\r\nHELP tech\r\n", false}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// A text with no header lines gives an empty digest and no problem; a missing file gives an empty
// digest and a problem carrying the system's error text.
TEST(MessageKey, AMessageWithoutHeaderOrFileHasNoKey) {
    test::TempDir dir;
    test::WriteFile(dir / "bare.MSG", "\r\njust a body\r\n");
    MessageKey bare = ReadMessageKey(dir / "bare.MSG");
    EXPECT_TRUE(bare.digest.empty());
    EXPECT_TRUE(bare.problem.empty()) << bare.problem;

    MessageKey missing = ReadMessageKey(dir / "gone.MSG");
    EXPECT_TRUE(missing.digest.empty());
    EXPECT_NE(missing.problem.find("No such file or directory"), std::string::npos)
        << missing.problem;

    // The Message-ID is taken after its leading spaces and kept byte for byte, the control
    // character included.
    test::WriteFile(dir / "id.MSG", "Message-ID:  <x\x01y@example.org>\r\n\r\nbody\r\n");
    EXPECT_EQ(ReadMessageKey(dir / "id.MSG").messageId, "<x\x01y@example.org>");
}

std::string Digest(char c) {
    return std::string(64, c);
}

TEST(TakenRecord, AnEntryIsFoundUntilItExpiresAlsoAfterLoadingAndTheFileShrinks) {
    test::TempDir dir;
    std::string path = dir / "taken.txt";
    std::string problem;
    {
        // The block ends this record's life before the file is read back, so the checks below see
        // only what is on disk.
        TakenRecord record(path);
        record.Load(kNow, problem);
        EXPECT_TRUE(problem.empty()) << problem;
        ASSERT_TRUE(record.Add(Digest('a'), "intake/open/00000000000000000001.MSG", kNow, problem))
            << problem;
        ASSERT_TRUE(record.Add(Digest('b'), "/m/tech/x y.MSG", kNow + 2 * kDay, problem));
        EXPECT_EQ(record.Find(Digest('c'), kNow), nullptr);
    }
    // Each line holds the time taken, the digest and only the file name of the source, with the
    // space in "x y.MSG" written as "_".
    EXPECT_EQ(test::ReadFile(path),
              std::to_string(kNow) + " " + Digest('a') + " 00000000000000000001.MSG\n" +
                  std::to_string(kNow + 2 * kDay) + " " + Digest('b') + " x_y.MSG\n");

    TakenRecord reread(path);
    // Loaded at exactly the last second of the window: entry a is still kept and found.
    reread.Load(kNow + kTakenRecordDays * kDay, problem);
    EXPECT_TRUE(problem.empty()) << problem;
    const TakenEntry* a = reread.Find(Digest('a'), kNow + kTakenRecordDays * kDay);
    ASSERT_NE(a, nullptr) << "still within the days";
    EXPECT_EQ(a->taken, kNow);
    EXPECT_EQ(a->source, "00000000000000000001.MSG");
    EXPECT_EQ(reread.Find(Digest('a'), kNow + kTakenRecordDays * kDay + 1), nullptr);

    // Loaded after the first one expired: it is gone from the file too.
    TakenRecord later(path);
    // Loaded one second past a's window: a is dropped from memory and from the rewritten file,
    // leaving only b.
    later.Load(kNow + kTakenRecordDays * kDay + 1, problem);
    EXPECT_EQ(later.Size(), 1u);
    EXPECT_EQ(test::ReadFile(path).find(Digest('a')), std::string::npos);
    EXPECT_NE(later.Find(Digest('b'), kNow + kTakenRecordDays * kDay + 1), nullptr);
}

// The damaged lines are not fatal: they are counted in the problem text, left out, and the file is
// rewritten with only the good lines.
TEST(TakenRecord, DamagedLinesAreReportedLeftOutAndTheRecordGoesOn) {
    test::TempDir dir;
    std::string path = dir / "taken.txt";
    std::string good = std::to_string(kNow) + " " + Digest('a') + " 1.MSG\n";
    // A foreign line, a short digest, a time that is no number, and a line torn by a crash
    // in the middle of an append.
    test::WriteFile(path, "garbage\n" + good + std::to_string(kNow) + " abc 2.MSG\n" + "soon " +
                              Digest('c') + " 3.MSG\n" + std::to_string(kNow) + " " +
                              Digest('d').substr(0, 20));
    // Of five lines, four are damaged: "garbage", the three-character digest "abc", the time
    // "soon" and the torn last line with a 20-character digest and no newline.
    TakenRecord record(path);
    std::string problem;
    record.Load(kNow, problem);
    EXPECT_NE(problem.find("has 4 damaged line(s)"), std::string::npos) << problem;
    EXPECT_EQ(record.Size(), 1u);
    EXPECT_NE(record.Find(Digest('a'), kNow), nullptr);
    EXPECT_EQ(test::ReadFile(path), good) << "written anew without the damage";

    // The rewritten file takes a new entry, and reading it back finds both entries with no
    // problem.
    ASSERT_TRUE(record.Add(Digest('e'), "5.MSG", kNow, problem)) << problem;
    TakenRecord reread(path);
    reread.Load(kNow, problem);
    EXPECT_TRUE(problem.empty()) << problem;
    EXPECT_EQ(reread.Size(), 2u);
}

TEST(TakenRecord, AnUnwritableRecordSaysWhyAndAnUnreadableOneHoldsNothingBack) {
    test::TempDir dir;
    // A path whose folder is missing loads as an empty record; Add then fails with the error text
    // yet keeps the entry in memory.
    TakenRecord record(dir / "no-such-folder/taken.txt");
    std::string problem;
    record.Load(kNow, problem);
    EXPECT_TRUE(problem.empty()) << "a missing record is an empty one";
    EXPECT_FALSE(record.Add(Digest('a'), "1.MSG", kNow, problem));
    EXPECT_NE(problem.find("No such file or directory"), std::string::npos) << problem;
    EXPECT_NE(record.Find(Digest('a'), kNow), nullptr) << "known for this run all the same";

    std::filesystem::create_directory(dir / "taken-dir");
    // A directory in place of the file cannot be read: Load reports it and the record stays empty,
    // so no message is held back as already taken.
    TakenRecord unreadable(dir / "taken-dir");
    unreadable.Load(kNow, problem);
    EXPECT_NE(problem.find("cannot be read"), std::string::npos) << problem;
    EXPECT_EQ(unreadable.Size(), 0u);
}

}  // namespace
}  // namespace vorna
