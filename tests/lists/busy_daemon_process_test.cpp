// The built daemon busy with a post to 100,000 members (local mode, one recipient per
// forward file, so it takes a while): a post to another list and the answer to a command
// mail go out while the large post is still being handed over, not after its last batch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "delivery/delivery_queue.h"
#include "support/command_mail.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ForwardFile;

constexpr size_t kMembers = 100000;

class BusyDaemon : public test::CommandMailDaemon {
  protected:
    void SetUp() override {
        test::CommandMailDaemon::SetUp();
        ASSERT_TRUE(ConfigWriteVar(store_, "$SYS", "BatchLimit", uint32_t{1}));
        std::vector<std::pair<std::string, MemberFlags>> members;
        members.reserve(kMembers);
        for (size_t i = 0; i < kMembers; ++i)
            members.push_back({"member" + std::to_string(i) + "@example.net", kOrdinaryMember});
        Members("big", "Members", members);
        Members("big", "Owners", {{"owner@example.org", kOrdinaryMember}});
        Members("small", "Members", {{"reader@example.net", kOrdinaryMember}});
        Members("small", "Owners", {{"owner@example.org", kOrdinaryMember}});
    }
    bool BigPostInQueue() {
        for (const QueueEntrySummary& entry : ReadDeliveryQueue(dir_ / "queue/"))
            if (entry.recipients == kMembers && entry.waiting > 0) return true;
        return false;
    }
};

TEST_F(BusyDaemon, APostToAnotherListAndACommandReplyGoOutWhileALargePostIsSent) {
    StartDaemon();
    server_->StoreMessage("big", Post("owner@example.org", "big@example.org", "to all"));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    size_t bigFiles = 0;
    while (bigFiles == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Output();
        bigFiles += For(server_->TakeForwardFiles(), "big@example.org").size();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(BigPostInQueue());

    server_->StoreMessage("small", Post("reader@example.net", "small@example.org", "aside"), false);
    server_->StoreMessage("lists", Message("asker@example.net", "help", "HELP\r\n"), false);
    server_->PostReceived();
    bool smallOut = false;
    bool replyOut = false;
    bool bigStillGoing = true;
    while (!(smallOut && replyOut)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Output();
        // Looked at before the files are taken: both must be out while it still waits.
        bigStillGoing = BigPostInQueue();
        for (const ForwardFile& f : server_->TakeForwardFiles()) {
            if (f.recipients == std::vector<std::string>{"reader@example.net"}) smallOut = true;
            if (f.recipients == std::vector<std::string>{"asker@example.net"}) replyOut = true;
            if (f.message.find("To: big@example.org\r\n") != std::string::npos) ++bigFiles;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(bigStillGoing) << "the large post was done first (" << bigFiles << " files)";
    EXPECT_LT(bigFiles, kMembers);
    StopDaemon();
}

}  // namespace
}  // namespace vorna
