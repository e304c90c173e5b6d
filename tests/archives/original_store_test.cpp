// The originals kept for the web archive: numbered from 1 within the month of their
// moment, never a number twice when writers race, and a failure logged, never a half file.
#include "archives/original_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "support/list_fixture.h"

namespace vorna {
namespace {

class OriginalStore : public test::ListFixture {};

TEST_F(OriginalStore, KeepsTheMessageUnderTheMonthOfItsMoment) {
    test::WriteFile(dir_ / "in.msg", "Subject: x\r\n\r\nbody\r\n");
    int64_t moment = 1794222000;  // 9 Nov 2026 11:00 UTC: November everywhere
    ASSERT_TRUE(KeepOriginal("archives", "tech", dir_ / "in.msg", moment, list_.identity));
    ASSERT_TRUE(KeepOriginal("archives", "tech", dir_ / "in.msg", moment, list_.identity));
    EXPECT_EQ(test::ReadFile(dir_ / "archives/tech/web/2026-11/000001.eml"),
              "Subject: x\r\n\r\nbody\r\n");
    EXPECT_TRUE(test::Exists(dir_ / "archives/tech/web/2026-11/000002.eml"));
    EXPECT_EQ(test::FilesUnder(dir_ / "archives").size(), 2u);
    EXPECT_EQ(OriginalsMonth(moment), "2026-11");
}

TEST_F(OriginalStore, RacingWritersNeverShareANumber) {
    constexpr int kWriters = 8;
    constexpr int kEach = 50;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                uint32_t number = 0;
                std::string problem;
                std::string content =
                    "writer " + std::to_string(w) + " message " + std::to_string(i);
                if (!StoreOriginal("archives", "tech", "2026-11", content, false, number, problem))
                    ++failures;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> contents;
    for (uint32_t n = 1; n <= kWriters * kEach; ++n) {
        std::string path = OriginalPathIn(dir_ / "archives/tech/web/2026-11", n);
        ASSERT_TRUE(test::Exists(path)) << n;
        contents.insert(test::ReadFile(path));
    }
    EXPECT_EQ(contents.size(), static_cast<size_t>(kWriters * kEach));  // none overwritten
    EXPECT_EQ(test::FilesUnder(dir_ / "archives/tech/web/2026-11").size(),
              static_cast<size_t>(kWriters * kEach));  // no temporary left
}

TEST_F(OriginalStore, AFailureIsLoggedAndLeavesNoFile) {
    EXPECT_FALSE(
        KeepOriginal("archives", "tech", dir_ / "missing.msg", 1794222000, list_.identity));
    EXPECT_NE(Log().find("The original of a message was not kept"), std::string::npos) << Log();
    // A file where the month folder should be: nothing can be kept there.
    test::WriteFile(dir_ / "in.msg", "x");
    std::filesystem::create_directories(dir_ / "archives/tech/web");
    test::WriteFile(dir_ / "archives/tech/web/2026-11", "in the way");
    EXPECT_FALSE(KeepOriginal("archives", "tech", dir_ / "in.msg", 1794222000, list_.identity));
    EXPECT_EQ(test::FilesUnder(dir_ / "archives").size(), 1u);
}

}  // namespace
}  // namespace vorna
