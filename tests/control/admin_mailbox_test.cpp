// The administrator's mailbox: the administrator's filter drops what it rejects; what it
// accepts waits for the command processor, untouched.
#include "control/admin_mailbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "delivery/mailbox.h"
#include "settings/global_settings.h"
#include "support/companion_server.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

TEST(AdminMailbox, FilterDropsRejectedCommandMailAndKeepsTheRest) {
    test::TempDir dir;
    setenv("VORNA_EVENTS", (dir / "events").c_str(), 1);
    test::CompanionServer server(dir / "MailRoot");
    test::UseLocalDelivery(dir / "MailRoot/");
    server.StoreMessage("admin", "From: spam@x\r\nSubject: buy\r\n\r\nSPAM\r\n", false);
    server.StoreMessage("admin", "From: a@x\r\nSubject: help\r\n\r\nHELP\r\n", false);
    test::WriteFile(dir / "filter.sh", "grep -q SPAM \"$1\" && exit 1; exit 0\n");

    EditSettings([&](GlobalSettings& s) {
        s.adminName = "admin";
        s.adminFilter = "sh " + dir / "filter.sh";
    });
    RenewAdminMailbox();
    CheckAdminMailbox(LogIdentity{});
    // The spam went; the command message waits for the command processor.
    ASSERT_EQ(server.WaitingMessages("admin").size(), 1u);
    EXPECT_NE(
        test::ReadFile(server.AccountDirectory("admin") + "/" + server.WaitingMessages("admin")[0])
            .find("HELP"),
        std::string::npos);

    EditSettings([](GlobalSettings& s) { s.adminFilter = "exit 1"; });  // a reload
    CheckAdminMailbox(LogIdentity{});  // the pass takes the filter of the newest settings
    EXPECT_TRUE(server.WaitingMessages("admin").empty());
    test::ResetSettings();
    unsetenv("VORNA_EVENTS");
}

}  // namespace
}  // namespace vorna
