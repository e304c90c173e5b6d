// The forward directory on a small file system that fills up in the middle of a post: the
// batches that fit go out, the others wait in the delivery queue, and once the mail server
// has taken its files and space is free again every member has the post exactly once.
// Needs a tmpfs mount (root); skipped with the reason where it cannot be made.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "delivery/delivery_queue.h"
#include "support/list_mail_daemon.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ForwardFile;

constexpr size_t kMembers = 60;
constexpr size_t kTmpfsBytes = 64 * 1024;

class FullDisk : public test::ListMailDaemon {
  protected:
    void SetUp() override {
        test::ListMailDaemon::SetUp();
        forward_ = server_->ForwardDirectory();
        if (mount("tmpfs", forward_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            GTEST_SKIP() << "no tmpfs can be mounted on the forward directory here: "
                         << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) (void)umount2(forward_.c_str(), MNT_DETACH);
        test::ListMailDaemon::TearDown();
    }

    std::string forward_;
    bool mounted_ = false;
};

TEST_F(FullDisk, MembersWhoseBatchDidNotFitGetThePostOnceSpaceIsFree) {
    ASSERT_TRUE(ConfigWriteVar(store_, "$SYS", "BatchLimit", uint32_t{10}));
    // One envelope for all, so that the members go in batches of ten.
    ASSERT_TRUE(ConfigWriteVar(store_, "tech", "VerpReturnPaths", false));
    std::vector<std::pair<std::string, MemberFlags>> members;
    for (size_t i = 0; i < kMembers; ++i)
        members.push_back({"member" + std::to_string(i) + "@example.org", kOrdinaryMember});
    Members("tech", "Members", members);
    // About 10 KB a forward file: after the filler, two fit and four batches must wait.
    std::string filler = forward_ + "/filler";
    test::WriteFile(filler, std::string(kTmpfsBytes - 2 * 12 * 1024, 'f'));
    StartDaemon();
    std::string body;
    while (body.size() < 10 * 1024) body += std::string(70, 'b') + "\r\n";
    server_->StoreMessage("tech", Post("member1@example.org", "tech@example.org", "big", "", body));
    ASSERT_TRUE(test::WaitForText(dir_ / "daemon.out", "recipient(s) of queued message"))
        << Output();
    EXPECT_TRUE(server_->WaitingMessages("tech").empty()) << "the queue holds the post";
    // The log says why in the system's words and names the file as the system does.
    std::string log = Output();
    size_t why = log.find("could not be completed (write failed: No space left on device)");
    ASSERT_NE(why, std::string::npos) << log;
    std::string line = log.substr(log.rfind('\n', why) + 1, why - log.rfind('\n', why));
    EXPECT_NE(line.find("/forward/"), std::string::npos) << line;
    EXPECT_EQ(line.find('\\'), std::string::npos) << line;

    // The mail server sends what it got and deletes it; the disk has room again.
    std::vector<ForwardFile> sent = server_->TakeForwardFiles();
    EXPECT_LT(sent.size(), kMembers / 10);
    std::filesystem::remove(filler);
    std::this_thread::sleep_for(std::chrono::seconds(kQueueNudgeFloorSeconds + 1));
    ASSERT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "received"},
                               {{"VORNA_EVENTS", events_}}),
              std::optional<int>(0));
    for (int i = 0; i < 200 && !ReadDeliveryQueue(dir_ / "queue/").empty(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ReadDeliveryQueue(dir_ / "queue/").empty()) << Output();
    std::vector<ForwardFile> later = server_->TakeForwardFiles();
    StopDaemon();

    std::map<std::string, int> received;
    for (const auto* files : {&sent, &later})
        for (const ForwardFile& f : *files)
            for (const std::string& r : f.recipients) ++received[r];
    EXPECT_EQ(received.size(), kMembers);
    for (const auto& [address, count] : received) EXPECT_EQ(count, 1) << address;
    EXPECT_EQ(test::FilesUnder(forward_), std::vector<std::string>{}) << "no partial file";
}

}  // namespace
}  // namespace vorna
