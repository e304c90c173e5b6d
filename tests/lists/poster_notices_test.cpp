// The record of notices to posters: one notice a day per poster and list, kept on disk
// across calls (and so across restarts), old and damaged entries dropped, bounded, and no
// notice when the record cannot be kept.
#include "lists/poster_notices.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/list_fixture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kHour = 3600;

using PosterNotices = test::ListFixture;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(PosterNotices, OnePerPosterADayWhateverTheCase) {
    const std::string record = dir_ / NoticeRecordFile("tech");
    EXPECT_TRUE(TakeNoticeTurn(list_, "Ann@Example.net", kNow));
    EXPECT_TRUE(Has(test::ReadFile(record), std::to_string(kNow) + " ann@example.net\n"));
    EXPECT_FALSE(TakeNoticeTurn(list_, "ann@example.net", kNow + kHour));
    EXPECT_TRUE(Has(Log(),
                    "tech      No notice sent to ann@example.net: it had one from this list "
                    "within the last day\r\n"))
        << Log();
    EXPECT_TRUE(TakeNoticeTurn(list_, "bob@example.net", kNow + kHour));
    EXPECT_FALSE(TakeNoticeTurn(list_, "ANN@example.net", kNow + 24 * kHour - 1));
    // A day after the first notice: one more, and the old entry is gone from the file.
    EXPECT_TRUE(TakeNoticeTurn(list_, "ann@example.net", kNow + 24 * kHour));
    std::string text = test::ReadFile(record);
    EXPECT_FALSE(Has(text, std::to_string(kNow) + " ")) << text;
    EXPECT_TRUE(Has(text, std::to_string(kNow + kHour) + " bob@example.net\n")) << text;
    // Another list keeps its own record.
    ListRecord other;
    other.name = "../Other List";
    other.identity = list_.identity;
    EXPECT_TRUE(TakeNoticeTurn(other, "ann@example.net", kNow + 24 * kHour));
    EXPECT_TRUE(test::Exists(dir_ / NoticeRecordFile(other.name)));
    EXPECT_EQ(NoticeRecordFile(other.name).find('/'), std::string::npos);
}

TEST_F(PosterNotices, DamagedOldAndFarFutureEntriesAreDropped) {
    const std::string record = dir_ / NoticeRecordFile("tech");
    test::WriteFile(record,
                    "# a comment\n"
                    "garbage\n"
                    " 123 x@example.net\n"
                    "99999999999999999999 big@example.net\n" +
                        std::to_string(kNow - 2 * 24 * kHour) + " old@example.net\n" +
                        std::to_string(kNow + kHour) + " ahead@example.net\n" +  // clock set back
                        std::to_string(kNow + 3 * 24 * kHour) + " far@example.net\n" +
                        std::to_string(kNow - kHour) + " recent@example.net\n");
    EXPECT_TRUE(TakeNoticeTurn(list_, "old@example.net", kNow));
    EXPECT_TRUE(TakeNoticeTurn(list_, "far@example.net", kNow));
    EXPECT_TRUE(TakeNoticeTurn(list_, "big@example.net", kNow));
    EXPECT_FALSE(TakeNoticeTurn(list_, "ahead@example.net", kNow));
    EXPECT_FALSE(TakeNoticeTurn(list_, "recent@example.net", kNow));
    std::string text = test::ReadFile(record);
    EXPECT_FALSE(Has(text, "garbage")) << text;
    EXPECT_FALSE(Has(text, std::to_string(kNow - 2 * 24 * kHour))) << text;
    EXPECT_FALSE(test::Exists(record + ".new"));
}

TEST_F(PosterNotices, AFullRecordAnswersNobodyNewUntilEntriesAge) {
    const std::string record = dir_ / NoticeRecordFile("tech");
    std::string text;
    for (size_t i = 0; i < kNoticeRecordLimit; ++i)
        text += std::to_string(kNow - kHour) + " p" + std::to_string(i) + "@example.net\n";
    test::WriteFile(record, text);
    EXPECT_FALSE(TakeNoticeTurn(list_, "new@example.net", kNow));
    EXPECT_TRUE(Has(Log(), "is full (" + std::to_string(kNoticeRecordLimit) + " posters in a day)"))
        << Log();
    EXPECT_TRUE(TakeNoticeTurn(list_, "new@example.net", kNow + 24 * kHour));
    EXPECT_LT(test::ReadFile(record).size(), 200u);
}

TEST_F(PosterNotices, ARecordThatCannotBeReadOrSavedSendsNoNotice) {
    // A directory where the record should be: neither read nor replaced.
    ASSERT_TRUE(MakeDirectory(dir_ / NoticeRecordFile("tech")));
    EXPECT_FALSE(TakeNoticeTurn(list_, "ann@example.net", kNow));
    EXPECT_TRUE(Has(Log(), "no notice to ann@example.net")) << Log();
}

}  // namespace
}  // namespace vorna
