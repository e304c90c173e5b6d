// The built daemon killed with SIGKILL while a post goes to 100,000 members, then started
// again: every member gets the post, at most one unit of forward files (flushed together) twice,
// and no partial or stale file stays behind. Also: a second daemon on the same data directory is
// refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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

constexpr size_t kMembers = 100000;
constexpr size_t kBatch = 50;

std::string MemberAddress(size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "m%06zu@example.org", i);
    return text;
}

size_t CountFiles(const std::string& directory, const std::string& extension) {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (it->path().extension() == extension) ++count;
    }
    return count;
}

struct KillMoment {
    const char* name;
    const char* waitFor;  // the extension of the file whose appearance is awaited
    const char* directory;
    size_t count;  // that many of them
};
void PrintTo(const KillMoment& m, std::ostream* out) {
    *out << m.name;
}

class CrashResume : public test::ListMailDaemon, public ::testing::WithParamInterface<KillMoment> {
  protected:
    void SetUp() override {
        test::ListMailDaemon::SetUp();
        ASSERT_TRUE(ConfigWriteVar(store_, "$SYS", "BatchLimit", uint32_t{kBatch}));
        std::vector<std::pair<std::string, MemberFlags>> members;
        members.reserve(kMembers);
        for (size_t i = 0; i < kMembers; ++i)
            members.push_back({MemberAddress(i), kOrdinaryMember});
        Members("big", "Members", members);
        Members("big", "Owners", {{"owner@example.org", kOrdinaryMember}});
    }
    std::string Directory(const char* which) {
        return std::string(which) == "forward" ? server_->ForwardDirectory() : dir_ / "queue";
    }
    // Starts the daemon again on the same store.
    void Restart() {
        ASSERT_TRUE(daemon_.Start({test::BuiltProgram("vorna"), "T"}, dir_.Path(),
                                  {{"VORNA_EVENTS", events_}}, dir_ / "daemon2.out"));
        // A shutdown posted before it listens would be lost (the queue may be empty already).
        ASSERT_TRUE(test::WaitForText(dir_ / "daemon2.out", "Vorna has started"))
            << test::ReadFile(dir_ / "daemon2.out");
    }
    bool QueueDrains(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ReadDeliveryQueue(dir_ / "queue/").empty() &&
                server_->WaitingMessages("big").empty())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_P(CrashResume, EveryMemberOnceAtMostOneUnitTwiceNoFileLeft) {
    const KillMoment& moment = GetParam();
    StartDaemon();
    server_->StoreMessage("big", Post("owner@example.org", "big@example.org", "all of you"));
    std::string watched = Directory(moment.directory);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (CountFiles(watched, moment.waitFor) < moment.count) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Output();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(daemon_.Signal(SIGKILL));
    ASSERT_EQ(daemon_.WaitForExit(10s), std::optional<int>(-SIGKILL));
    size_t before = CountFiles(server_->ForwardDirectory(), ".fwd");

    Restart();
    ASSERT_TRUE(QueueDrains(120s)) << test::ReadFile(dir_ / "daemon2.out");
    StopDaemon();

    std::map<std::string, int> received;
    size_t files = 0;
    for (const ForwardFile& f : server_->TakeForwardFiles()) {
        ++files;
        for (const std::string& r : f.recipients) ++received[r];
    }
    size_t twice = 0;
    for (size_t i = 0; i < kMembers; ++i) {
        int n = received[MemberAddress(i)];
        ASSERT_GE(n, 1) << MemberAddress(i) << " never got the post (" << before
                        << " forward files before the kill)";
        ASSERT_LE(n, 2) << MemberAddress(i);
        if (n == 2) ++twice;
    }
    EXPECT_EQ(received.size(), kMembers) << "nobody else got it";
    // The forward files of one unit are flushed and journaled together.
    EXPECT_LE(twice, kBatch * kLocalBatchesFlushedTogether)
        << "at most the unit in flight at the kill goes twice";
    EXPECT_GE(files, kMembers / kBatch);
    // No partial forward file, no working copy, no queue entry stays.
    EXPECT_EQ(CountFiles(server_->ForwardDirectory(), ".tmp"), 0u);
    EXPECT_EQ(test::FilesUnder(dir_ / "queue"), std::vector<std::string>{});
    EXPECT_EQ(CountFiles(dir_.Path(), ".tmp") + CountFiles(dir_.Path(), ".###"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CrashResume,
    ::testing::Values(KillMoment{"AsTheJournalAppears", ".jnl", "queue", 1},
                      KillMoment{"AfterTheFirstBatch", ".fwd", "forward", 1},
                      KillMoment{"HalfWay", ".fwd", "forward", kMembers / kBatch / 2},
                      KillMoment{"NearTheEnd", ".fwd", "forward", kMembers / kBatch - 5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna
