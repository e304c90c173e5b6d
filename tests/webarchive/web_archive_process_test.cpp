// The built daemon keeps the original of each post of an archiving list for the web
// archive, byte for byte as it came (not as the list rewrote it), under its month; and
// "vornactl archive import" brings an mbox in once, skipping it the second time.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "support/list_mail_daemon.h"
#include "webarchive/web_fixtures.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// List "tech" has archiving enabled, with its interval settings written, an error address and two
// members. List "plain" has one member and no archive flag, so only posts to tech should be kept.
class WebArchiveDaemon : public test::ListMailDaemon {
  protected:
    void SetUp() override {
        ListMailDaemon::SetUp();
        Flag("tech", "ArcEnabled", true);
        ASSERT_TRUE(ConfigWriteVar(store_, "tech", "ArcInterval", uint32_t{30}));
        ASSERT_TRUE(ConfigWriteVar(store_, "tech", "ArcTimeUnit", uint8_t{0}));
        Text("tech", "MailErrorsTo", "errors@example.org");
        Members("tech", "Members",
                {{"alice@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
        Members("plain", "Members", {{"alice@example.org", kOrdinaryMember}});
    }

    // Gives the current local month as "YYYY-MM", the folder name the daemon is expected to file
    // an arriving post under.
    static std::string ThisMonth() {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m", &local);
        return text;
    }

    // Runs the built vornactl with the given arguments in the test directory, with VORNA_EVENTS
    // set and a 60-second limit. Its output is collected into output.
    std::optional<int> Vornactl(const std::vector<std::string>& args, std::string& output) {
        std::vector<std::string> argv{test::BuiltProgram("vornactl")};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunProgram(argv, {{"VORNA_EVENTS", events_}}, 60s, &output, dir_.Path());
    }
};

// The post has an encoded subject, a Message-ID and a header with irregular spacing. A
// byte-for-byte comparison therefore shows the kept original was not reparsed or normalised.
TEST_F(WebArchiveDaemon, KeepsTheOriginalOfAnArchivedPostAsItCame) {
    std::string post =
        Post("Alice <alice@example.org>", "tech@example.org", "=?utf-8?q?Gr=C3=BC=C3=9Fe?=",
             "Message-ID: <first-post@example.org>\r\nX-Odd:  kept  as is \r\n",
             "Caf\xC3\xA9 au lait.\r\n\r\n");
    std::string plainPost = Post("Alice <alice@example.org>", "plain@example.org", "not archived");
    StartDaemon();
    server_->StoreMessage("tech", post);
    server_->StoreMessage("plain", plainPost);
    // Waits for two forwards, one per list, so both posts are fully handled before the daemon
    // stops.
    std::vector<test::ForwardFile> sent = server_->WaitForForwardFiles(2, 20s);
    StopDaemon();
    ASSERT_EQ(For(sent, "tech@example.org").size(), 1u) << Output();
    // The first post kept in a month is numbered 000001.
    std::string original = dir_ / ("archives/tech/web/" + ThisMonth() + "/000001.eml");
    ASSERT_TRUE(test::Exists(original)) << Output();
    EXPECT_EQ(test::ReadFile(original), post);
    EXPECT_NE(For(sent, "tech@example.org")[0].message, post);  // the list's copy differs
    // Exactly one file in the month folder means no temporary or duplicate copy was left behind.
    EXPECT_EQ(test::FilesUnder(dir_ / ("archives/tech/web/" + ThisMonth())).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "archives/plain/web"));
}

TEST_F(WebArchiveDaemon, ImportsAnMboxOnceAndSkipsItTheSecondTime) {
    // The test closes its own handle on the configuration store before vornactl runs as a separate
    // process.
    ASSERT_TRUE(ConfigClose(store_));
    std::string mbox = test::WebFixturePath("sample.mbox");
    std::string output;
    // The list name is given in upper case, yet the originals land under the lower-case folder
    // "tech".
    ASSERT_EQ(Vornactl({"archive", "import", "TECH", mbox}, output), std::optional<int>(0))
        << output;
    EXPECT_NE(output.find("13 imported, 0 already kept, 0 refused"), std::string::npos) << output;
    // 13 imported but 12 files in 2026-11, so not every message from the mbox is filed under that
    // month.
    EXPECT_EQ(test::FilesUnder(dir_ / "archives/tech/web/2026-11").size(), 12u);
    EXPECT_TRUE(test::Exists(dir_ / "archives/tech/web/index.sqlite"));
    // The second run counts all 13 as already kept and writes no new file.
    ASSERT_EQ(Vornactl({"archive", "import", "tech", mbox}, output), std::optional<int>(0))
        << output;
    EXPECT_NE(output.find("0 imported, 13 already kept, 0 refused"), std::string::npos) << output;
    EXPECT_EQ(test::FilesUnder(dir_ / "archives/tech/web/2026-11").size(), 12u);

    // An unknown list gives exit code 1 and creates no folder. A missing mbox argument gives exit
    // code 2.
    EXPECT_EQ(Vornactl({"archive", "import", "nosuchlist", mbox}, output), std::optional<int>(1));
    EXPECT_NE(output.find("no list nosuchlist"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "archives/nosuchlist"));
    EXPECT_EQ(Vornactl({"archive", "import", "tech"}, output), std::optional<int>(2));
}

}  // namespace
}  // namespace vorna
