// Remote mode, the built daemon killed with SIGKILL while a post goes to 10,000 members
// through the SMTP server on several sessions at once, then started again: every member
// gets the post, nobody else does, and at most the transactions open at the kill go twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "config/config_store.h"
#include "delivery/delivery_queue.h"
#include "lists/member_store.h"
#include "settings/global_settings.h"
#include "support/dovecot_server.h"
#include "support/settings_support.h"
#include "support/smtp_capture.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// 10,000 members in batches of 50 make 200 transactions when each carries a full batch; the
// moments below kill after 1, 100 and 192 of them.
constexpr size_t kMembers = 10000;
// Written below as the list's BatchLimit, so it also bounds how many recipients one open
// transaction holds.
constexpr uint32_t kBatch = 50;

std::string MemberAddress(size_t i) {
    return "member" + std::to_string(i) + "@example.net";
}

// One moment for the kill, named for the test output.
struct KillAfter {
    const char* name;
    size_t transactions;  // the kill comes once the server has accepted this many
};
// Gives each instantiated case its name in the test output instead of the parameter's raw bytes.
void PrintTo(const KillAfter& k, std::ostream* out) {
    *out << k.name;
}

class RemoteCrash : public ::testing::TestWithParam<KillAfter> {
  protected:
    // The POP3 account and the store share the list password "list pw"; the owner set holds the
    // address that the post below comes from.
    void SetUp() override {
        ASSERT_TRUE(test::DovecotServer::Installed()) << "scripts/setup.sh installs Dovecot";
        ASSERT_TRUE(pop_.AddUser("big", "list pw"));
        std::string error;
        ASSERT_TRUE(pop_.Start(&error)) << error;
        ASSERT_TRUE(smtp_.Start(test::CaptureOptions{}));
        ConfigHandle store = ConfigCreate(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(test::WriteRemoteModeKeys(store, pop_.Port(), smtp_.Port()));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "BatchLimit", kBatch));
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "TransLevel", uint8_t{3}));
        ASSERT_TRUE(ConfigWriteString(store, "big", "Password", "list pw"));
        ASSERT_TRUE(ConfigWriteString(store, "big", "Abbreviation", "big"));
        MemberSet members;
        for (size_t i = 0; i < kMembers; ++i) members.AddMember(MemberAddress(i), kOrdinaryMember);
        ASSERT_TRUE(StoreMemberSet(store, "big", "Members", members));
        MemberSet owners;
        owners.AddMember("owner@example.org", kOrdinaryMember);
        ASSERT_TRUE(StoreMemberSet(store, "big", "Owners", owners));
        ASSERT_TRUE(ConfigClose(store));
        events_ = dir_ / "events";
    }
    // Both starts use the same working directory and events path, so the second daemon finds the
    // queue the killed one left behind.
    void Start(const std::string& output) {
        ASSERT_TRUE(daemon_.Start({test::BuiltProgram("vorna"), "T"}, dir_.Path(),
                                  {{"VORNA_EVENTS", events_}}, dir_ / output));
        // A shutdown posted before it listens would be lost.
        ASSERT_TRUE(test::WaitForText(dir_ / output, "Vorna has started"))
            << test::ReadFile(dir_ / output);
    }
    // Recipients the server has accepted the post for, with how often.
    std::map<std::string, int> Received(size_t* transactions = nullptr) {
        // Counts each recipient over every message the capture server accepted; the message count
        // stands for the number of SMTP transactions.
        std::map<std::string, int> received;
        std::vector<test::CapturedMessage> messages = smtp_.Messages();
        for (const test::CapturedMessage& m : messages)
            for (const std::string& r : m.recipients) ++received[r];
        if (transactions != nullptr) *transactions = messages.size();
        return received;
    }

    test::TempDir dir_;
    test::DovecotServer pop_;
    test::SmtpCaptureServer smtp_;
    test::ChildProcess daemon_;
    std::string events_;
};

TEST_P(RemoteCrash, EveryMemberOnceAtMostTheOpenTransactionsTwice) {
    ASSERT_TRUE(pop_.PlaceMessage("big",
                                  "From: owner@example.org\r\nTo: big@example.org\r\n"
                                  "Subject: to all\r\n\r\nHello.\r\n"));
    Start("daemon.out");
    auto deadline = std::chrono::steady_clock::now() + 120s;
    size_t transactions = 0;
    // The comma operator refreshes the count before each comparison; polling every 2 ms lands the
    // kill close to the chosen count. The one deadline covers both phases, 120 s in all.
    while (Received(&transactions), transactions < GetParam().transactions) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << test::ReadFile(dir_ / "daemon.out") << test::ReadFile(dir_ / "VORNA.LOG");
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(daemon_.Signal(SIGKILL));
    // The child killed by SIGKILL is reported as the negative signal number.
    ASSERT_EQ(daemon_.WaitForExit(10s), std::optional<int>(-SIGKILL));

    Start("daemon2.out");
    std::map<std::string, int> received;
    // Waits until as many distinct addresses as members have received the post and the queue
    // directory holds no entry, so no delivery is still pending when shutdown is posted.
    while ((received = Received()).size() < kMembers ||
           !ReadDeliveryQueue(dir_ / "queue/").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << test::ReadFile(dir_ / "daemon2.out");
        std::this_thread::sleep_for(50ms);
    }
    auto stop = test::RunProgram({test::BuiltProgram("vornactl"), "post", "shutdown"},
                                 {{"VORNA_EVENTS", events_}});
    EXPECT_EQ(stop, std::optional<int>(0));
    EXPECT_EQ(daemon_.WaitForExit(30s), std::optional<int>(0));

    received = Received(&transactions);
    size_t twice = 0;
    for (size_t i = 0; i < kMembers; ++i) {
        // Counts are read after shutdown, so deliveries finishing late are included; 0 or more
        // than 2 fails at once.
        int n = received[MemberAddress(i)];
        ASSERT_GE(n, 1) << MemberAddress(i) << " never got the post";
        ASSERT_LE(n, 2) << MemberAddress(i);
        if (n == 2) ++twice;
    }
    // Each member appears in the map, so its size equals kMembers only when no other address
    // received the post.
    EXPECT_EQ(received.size(), kMembers) << "nobody else got it";
    // Each delivery worker holds at most one transaction open.
    EXPECT_LE(twice, kBatch * kDefaultDeliveryWorkers) << "more than the open transactions twice";
    // The message must also have been deleted from the list's POP3 mailbox, not only sent.
    EXPECT_EQ(pop_.MessageCount("big"), 0u) << "the post stays on the POP3 server";
}

// One kill right after the first transaction, one at 100 of 200 and one 8 transactions before the
// end.
INSTANTIATE_TEST_SUITE_P(Moments, RemoteCrash,
                         ::testing::Values(KillAfter{"AfterTheFirstTransaction", 1},
                                           KillAfter{"HalfWay", kMembers / kBatch / 2},
                                           KillAfter{"NearTheEnd", kMembers / kBatch - 8}));

}  // namespace
}  // namespace vorna
