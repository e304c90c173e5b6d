// The administrator's mailbox: the administrator's filter drops what it rejects; what it
// accepts is answered by the command processor and deleted; command mail over the size
// limit is logged and deleted unread.
#include "control/admin_mailbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "delivery/delivery_queue.h"
#include "intake/mailbox.h"
#include "platform/log.h"
#include "settings/global_settings.h"
#include "support/companion_server.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

// A data directory as the current one, local delivery into its mail store.
class AdminMailboxPass : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());  // replies are built there
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        server_ = std::make_unique<test::CompanionServer>(dir_ / "MailRoot");
        test::UseLocalDelivery(dir_ / "MailRoot/");
        // Replies are made of the language texts; without them command mail waits.
        SetLanguageDirectory(std::string(VORNA_SOURCE_DIR) + "/data");
        LanguageHandle english = OpenLanguage(kLanguageStem, "en");
        EditSettings([&](GlobalSettings& s) { s.defaultLanguageHandle = english; });
        StartDeliveryQueue(nullptr, {});
    }
    void TearDown() override {
        StopDeliveryQueue();
        test::ResetSettings();
        std::filesystem::current_path(previous_);
        unsetenv("VORNA_EVENTS");
    }

    test::TempDir dir_;
    std::unique_ptr<test::CompanionServer> server_;
    std::filesystem::path previous_;
};

TEST_F(AdminMailboxPass, FilterDropsRejectedCommandMailAndTheRestIsAnswered) {
    test::TempDir& dir = dir_;
    test::CompanionServer& server = *server_;
    server.StoreMessage("admin", "From: spam@x\r\nSubject: buy\r\n\r\nSPAM\r\n", false);
    server.StoreMessage("admin", "From: a@x\r\nSubject: help\r\n\r\nHELP\r\n", false);
    test::WriteFile(dir / "filter.sh", "grep -q SPAM \"$1\" && exit 1; exit 0\n");

    EditSettings([&](GlobalSettings& s) {
        s.adminName = "admin";
        s.adminFilter = "sh " + dir / "filter.sh";
    });
    RenewAdminMailbox();
    CheckAdminMailbox(LogIdentity{});
    // The spam went unanswered; the command message was answered, and both are gone.
    EXPECT_TRUE(server.WaitingMessages("admin").empty());
    std::vector<test::ForwardFile> replies = server.TakeForwardFiles();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].recipients, std::vector<std::string>{"a@x"});
    EXPECT_NE(replies[0].message.find("==> HELP\r\n"), std::string::npos) << replies[0].message;

    EditSettings([](GlobalSettings& s) { s.adminFilter = "exit 1"; });  // a reload
    server.StoreMessage("admin", "From: b@x\r\nSubject: help\r\n\r\nHELP\r\n", false);
    CheckAdminMailbox(LogIdentity{});  // the pass takes the filter of the newest settings
    EXPECT_TRUE(server.WaitingMessages("admin").empty());
    EXPECT_TRUE(server.TakeForwardFiles().empty());
}

// A reply the delivery queue cannot take (here "queue" is a file, not a directory) leaves
// the command mail in the mailbox; once the queue works, the next pass answers it.
TEST_F(AdminMailboxPass, ACommandMailWhoseReplyTheQueueCannotTakeWaits) {
    test::TempDir& dir = dir_;
    test::CompanionServer& server = *server_;
    server.StoreMessage("admin", "From: a@x\r\nSubject: help\r\n\r\nHELP\r\n", false);
    test::WriteFile(dir / "queue", "in the way");
    EditSettings([&](GlobalSettings& s) { s.adminName = "admin"; });
    RenewAdminMailbox();
    CheckAdminMailbox(LogIdentity{});
    EXPECT_EQ(server.WaitingMessages("admin").size(), 1u);
    EXPECT_TRUE(server.TakeForwardFiles().empty());

    std::filesystem::remove(dir / "queue");
    CheckAdminMailbox(LogIdentity{});
    EXPECT_TRUE(server.WaitingMessages("admin").empty());
    EXPECT_EQ(server.TakeForwardFiles().size(), 1u);
}

TEST(AdminMailbox, CommandMailOverTheSizeLimitIsLoggedAndDeletedUnread) {
    test::TempDir dir;
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    setenv("VORNA_EVENTS", (dir / "events").c_str(), 1);
    SetLanguageDirectory(std::string(VORNA_SOURCE_DIR) + "/data");
    LanguageHandle english = OpenLanguage(kLanguageStem, "en");
    LogContextPtr context = LogContextCreate();
    SetLogTargets(context.get(), dir / "VORNA.LOG", 1);
    LogIdentity identity = LogIdentityCreate(context.get(), "        ");
    test::CompanionServer server(dir / "MailRoot");
    test::UseLocalDelivery(dir / "MailRoot/");
    StartDeliveryQueue(context.get(), identity);
    const std::string help = "From: a@x\r\nSubject: help\r\n\r\nHELP\r\n";  // 34 bytes
    server.StoreMessage("admin", help + std::string(80, 'z') + "\r\n", false);
    EditSettings([&](GlobalSettings& s) {
        s.adminName = "admin";
        s.adminLanguageHandle = english;
        s.defaultLanguageHandle = english;
        s.maxMessageSize = 100;
    });
    RenewAdminMailbox();
    CheckAdminMailbox(identity);
    EXPECT_TRUE(server.WaitingMessages("admin").empty());
    EXPECT_TRUE(server.TakeForwardFiles().empty()) << "no reply";
    FlushLogFiles();
    std::string log = test::ReadFile(dir / "VORNA.LOG");
    EXPECT_NE(log.find("Command mail from a@x not read: it is 116 bytes long, over the limit of "
                       "100 bytes\r\n"),
              std::string::npos)
        << log;

    server.StoreMessage("admin", help, false);  // under the limit: answered
    CheckAdminMailbox(identity);
    EXPECT_EQ(server.TakeForwardFiles().size(), 1u);

    StopDeliveryQueue();
    SetLogTargets(context.get(), "", 0);
    LogContextClose(context);
    test::ResetSettings();
    std::filesystem::current_path(previous);
    unsetenv("VORNA_EVENTS");
}

}  // namespace
}  // namespace vorna
