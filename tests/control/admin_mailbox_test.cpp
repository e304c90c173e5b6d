// The administrator's mailbox: the administrator's filter drops what it rejects; what it
// accepts waits for the command processor, untouched.
#include "control/admin_mailbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "delivery/mailbox.h"
#include "support/companion_server.h"
#include "support/test_support.h"

namespace vorna {
namespace {

TEST(AdminMailbox, FilterDropsRejectedCommandMailAndKeepsTheRest) {
    test::TempDir dir;
    setenv("VORNA_EVENTS", (dir / "events").c_str(), 1);
    test::CompanionServer server(dir / "MailRoot");
    SetLocalDelivery(dir / "MailRoot/", "");
    server.StoreMessage("admin", "From: spam@x\r\nSubject: buy\r\n\r\nSPAM\r\n", false);
    server.StoreMessage("admin", "From: a@x\r\nSubject: help\r\n\r\nHELP\r\n", false);
    test::WriteFile(dir / "filter.sh", "grep -q SPAM \"$1\" && exit 1; exit 0\n");

    AdminParameters admin;
    admin.adminName = "admin";
    admin.filter = "sh " + dir / "filter.sh";
    SetAdminParameters(admin);
    CheckAdminMailbox(LogIdentity{});
    // The spam went; the command message waits for the command processor.
    ASSERT_EQ(server.WaitingMessages("admin").size(), 1u);
    EXPECT_NE(
        test::ReadFile(server.AccountDirectory("admin") + "/" + server.WaitingMessages("admin")[0])
            .find("HELP"),
        std::string::npos);

    admin.filter = "exit 1";  // replaced at a reload
    SetAdminParameters(admin);
    CheckAdminMailbox(LogIdentity{});
    EXPECT_TRUE(server.WaitingMessages("admin").empty());
    unsetenv("VORNA_EVENTS");
}

}  // namespace
}  // namespace vorna
