// The intake spool: a fetched message becomes a spooled one only whole and flushed, names
// keep the order of fetching and are never used twice, and unfinished parts go.
#include "intake/intake_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorna {
namespace {

class IntakeSpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    // Writes a part as the POP3 client does and commits it.
    std::string Spool(IntakeSpool& spool, const std::string& content) {
        std::string part;
        FileHandle file = spool.CreatePart(part);
        EXPECT_TRUE(file) << LastSystemErrorText();
        EXPECT_TRUE(file.WriteString(content) && file.Sync());
        file.Close();
        std::string problem;
        EXPECT_TRUE(spool.Commit(part, problem)) << problem;
        EXPECT_FALSE(test::Exists(part));
        return content;
    }
    std::vector<std::string> Contents(const IntakeSpool& spool) {
        std::string failure;
        std::vector<std::string> out;
        for (const std::string& path : spool.Waiting(failure)) out.push_back(test::ReadFile(path));
        EXPECT_EQ(failure, "");
        return out;
    }

    test::TempDir dir_;
    std::filesystem::path previous_;
};

TEST(IntakeDirectory, OnlyANameThatIsOneFolderGetsOne) {
    EXPECT_EQ(IntakeDirectory("open"), "intake/open/");
    for (const char* bad : {"", ".", "..", "a/b", "..\\x", "tab\there"})
        EXPECT_EQ(IntakeDirectory(bad), "") << bad;
}

TEST_F(IntakeSpoolTest, MessagesWaitInTheOrderFetchedAlsoAfterARestartAndOnlyTheOwnerMayRead) {
    IntakeSpool spool(IntakeDirectory("open"));
    std::string problem;
    ASSERT_TRUE(spool.Prepare(problem)) << problem;
    struct stat info {};
    ASSERT_EQ(stat("intake/open", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    Spool(spool, "first\r\n");
    Spool(spool, "second\r\n");
    std::string failure;
    std::vector<std::string> names = spool.Waiting(failure);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].substr(0, 12), "intake/open/");
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".MSG");

    // A new daemon (a new spool object) continues after the names there, and a name once
    // used is not used again even when its file has gone meanwhile.
    std::filesystem::remove(names[1]);
    IntakeSpool again(IntakeDirectory("open"));
    Spool(again, "third\r\n");
    std::vector<std::string> after = again.Waiting(failure);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], names[0]);
    EXPECT_GT(after[1], names[1]);
    EXPECT_EQ(Contents(again), (std::vector<std::string>{"first\r\n", "third\r\n"}));
}

TEST_F(IntakeSpoolTest, UnfinishedPartsAreNeverTakenAndGoAtTheNextStart) {
    IntakeSpool spool(IntakeDirectory("open"));
    std::string problem;
    ASSERT_TRUE(spool.Prepare(problem)) << problem;
    std::string part;
    FileHandle file = spool.CreatePart(part);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file.WriteString("half a mess"));
    file.Close();
    test::WriteFile("intake/open/notes.txt", "not ours");
    EXPECT_TRUE(Contents(spool).empty());
    EXPECT_EQ(spool.RemoveParts(), 1u);
    EXPECT_FALSE(test::Exists(part));
    EXPECT_TRUE(test::Exists("intake/open/notes.txt"));
}

TEST_F(IntakeSpoolTest, ASpoolThatCannotBeMadeOrWrittenSaysWhy) {
    test::WriteFile("intake", "a file where the folder belongs");
    IntakeSpool spool(IntakeDirectory("open"));
    std::string problem;
    EXPECT_FALSE(spool.Prepare(problem));
    EXPECT_NE(problem.find("intake/"), std::string::npos) << problem;

    std::filesystem::remove("intake");
    ASSERT_TRUE(spool.Prepare(problem)) << problem;
    std::string part;
    FileHandle file = spool.CreatePart(part);
    ASSERT_TRUE(file);
    file.Close();
    std::filesystem::remove(part);  // gone before the commit: nothing is spooled
    EXPECT_FALSE(spool.Commit(part, problem));
    EXPECT_NE(problem.find("No such file or directory"), std::string::npos) << problem;
    EXPECT_TRUE(Contents(spool).empty());
}

}  // namespace
}  // namespace vorna
