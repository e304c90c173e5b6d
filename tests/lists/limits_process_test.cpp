// Limits that fail visibly, with the built daemon in local mode: a post over MaxMessageSize
// is rejected, logged and answered, and leaves the mailbox; the files it writes are 0600
// under any umask; a file-size limit (ulimit -f) does not kill it and loses no post.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "delivery/delivery_queue.h"
#include "lists/members.h"
#include "platform/files.h"
#include "support/companion_server.h"
#include "support/list_mail_daemon.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ForwardFile;
using test::WaitForText;

using Limits = test::ListMailDaemon;

unsigned ModeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 01000;  // no such file: never 0600
    return info.st_mode & 07777;
}

// The first file of the directory matching the pattern, waited for; empty if none came.
std::string WaitForFile(const std::string& directory, const std::string& pattern) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    DirSearch search;
    while (!search.First(directory + "/" + pattern, false, false)) {
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(20ms);
    }
    return directory + "/" + search.Entry().name;
}

std::string PostOfSize(const std::string& from, size_t size) {
    std::string post = "From: " + from + "\r\nTo: tech@example.org\r\nSubject: big\r\n\r\n";
    std::string line = std::string(70, 'x') + "\r\n";
    while (post.size() + line.size() <= size) post += line;
    return post;
}

// A post over the limit: the members get nothing, the poster a notice, the log says why,
// and the mailbox is empty. Started under umask 000, the daemon still writes its log, the
// notice's forward file and the saved reject 0600.
TEST_F(Limits, ATooLargePostIsRejectedAnsweredAndRemoved) {
    ASSERT_TRUE(ConfigWriteVar(store_, "$SYS", "MaxMessageSize", uint32_t{4000}));
    ASSERT_TRUE(ConfigWriteVar(store_, "tech", "Nonsub", uint8_t{1}));
    Flag("tech", "SaveRejects", true);
    ASSERT_TRUE(MakeDirectory(dir_ / "rejects"));
    Text("tech", "RejectDir", dir_ / "rejects");
    Members("tech", "Members",
            {{"alice@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
    mode_t previous = umask(0);
    StartDaemon();
    umask(previous);

    const std::string post = PostOfSize("alice@example.org", 9000);
    server_->StoreMessage("tech", post);
    const std::string logged = "Mail from alice@example.org rejected: it is " +
                               std::to_string(post.size()) +
                               " bytes long, over the limit of 4000 bytes";
    ASSERT_TRUE(WaitForText(dir_ / "daemon.out", logged)) << Output();

    std::string forward = WaitForFile(server_->ForwardDirectory(), "*.fwd");
    ASSERT_FALSE(forward.empty());
    EXPECT_EQ(ModeOf(forward), 0600u) << forward;
    std::vector<ForwardFile> sent = server_->WaitForForwardFiles(1, 5s);
    ASSERT_EQ(sent.size(), 1u) << "the members get nothing";
    EXPECT_EQ(sent[0].recipients, std::vector<std::string>{"alice@example.org"});
    EXPECT_NE(sent[0].message.find("Subject: Your message to the list tech has not been "
                                   "distributed\r\n"),
              std::string::npos)
        << sent[0].message;
    EXPECT_EQ(sent[0].message.find(std::string(70, 'x')), std::string::npos);
    EXPECT_TRUE(server_->WaitingMessages("tech").empty());
    std::string saved = WaitForFile(dir_ / "rejects", "*.MSG");
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(test::ReadFile(saved), post);
    EXPECT_EQ(ModeOf(saved), 0600u);

    // A post under the limit still goes to the members.
    server_->StoreMessage("tech", PostOfSize("alice@example.org", 1000));
    EXPECT_EQ(server_->WaitForForwardFiles(1, 10s).size(), 1u) << Output();
    StopDaemon();
    EXPECT_TRUE(test::Exists(dir_ / "VORNA.LOG"));
    EXPECT_EQ(ModeOf(dir_ / "VORNA.LOG"), 0600u);
}

// Under a file-size limit (ulimit -f, set in the child before it runs vorna) the write
// that crosses it fails instead of killing the daemon (SIGXFSZ is ignored), and says so:
// a post larger than the limit stops at its working copy and waits in the mailbox; a post
// whose working copy fits but whose forward file (with 50 long recipients) does not stops
// at the forward file.
struct FileSizeCase {
    const char* name;
    size_t postSize;
    int otherMembers;  // beside the poster, each with a 70-character address
    const char* logged;
    bool waitsInTheQueue;  // else in the list's mailbox
};
void PrintTo(const FileSizeCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr size_t kFileSizeLimit = 32 * 512;  // ulimit -f counts blocks of 512 bytes

class FileSizeLimit : public Limits, public ::testing::WithParamInterface<FileSizeCase> {};

TEST_P(FileSizeLimit, AWriteOverTheLimitFailsVisiblyAndTheDaemonLives) {
    const FileSizeCase& c = GetParam();
    std::vector<std::pair<std::string, MemberFlags>> members = {
        {"alice@example.org", kOrdinaryMember}};
    for (int i = 0; i < c.otherMembers; ++i)
        members.push_back(
            {"member-" + std::to_string(100 + i) + "-" + std::string(47, 'm') + "@example.org",
             kOrdinaryMember});
    Members("tech", "Members", members);
    ASSERT_TRUE(ConfigClose(store_));
    ASSERT_TRUE(daemon_.Start(
        {"/bin/sh", "-c", "ulimit -f " + std::to_string(kFileSizeLimit / 512) + " && exec \"$0\" T",
         test::BuiltProgram("vorna")},
        dir_.Path(), {{"VORNA_EVENTS", events_}}, dir_ / "daemon.out"));
    ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Vorna has started")) << Output();

    server_->StoreMessage("tech", PostOfSize("alice@example.org", c.postSize));
    ASSERT_TRUE(WaitForText(dir_ / "daemon.out", c.logged)) << Output();
    std::this_thread::sleep_for(300ms);  // a daemon killed by the write would be gone now
    EXPECT_TRUE(daemon_.Running()) << Output();
    EXPECT_TRUE(server_->TakeForwardFiles().empty()) << "nothing half written goes out";
    // Nothing is lost: the post waits where it got to.
    if (c.waitsInTheQueue) {
        EXPECT_TRUE(server_->WaitingMessages("tech").empty());
        std::vector<QueueEntrySummary> queue = ReadDeliveryQueue(dir_ / "queue/");
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].waiting, static_cast<size_t>(c.otherMembers) + 1);
    } else {
        EXPECT_EQ(server_->WaitingMessages("tech").size(), 1u);
    }
    StopDaemon();
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FileSizeLimit,
    ::testing::Values(
        FileSizeCase{"PostLargerThanTheLimit", 2 * kFileSizeLimit, 0,
                     "The working copy of a message could not be written; the message waits",
                     false},
        FileSizeCase{"OnlyTheForwardFileCrossesIt", kFileSizeLimit - 1500, 49,
                     "could not be completed (write failed: File too large)", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna
