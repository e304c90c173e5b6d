// Hand edits of VORNA.TNI reach the running daemon: a member removed by an edit and UPDATED
// gets no further post, comments stay comments, and the daemon's own writes keep every
// value and comment as the operator typed it. Misspelt keys and impossible values are
// reported with the list and the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/list_mail_daemon.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ForwardFile;
using test::WaitForText;

class StoreEdits : public test::ListMailDaemon {
  protected:
    void WriteStore(const std::string& listBody) {
        ASSERT_TRUE(ConfigClose(store_));
        test::WriteFile(dir_ / "VORNA.TNI",
                        "# Vorna's store, written by hand\r\n"
                        "[$SYS]\r\n"
                        "   LocalPilcor=(1)1\r\n"
                        "   MailDomain=example.org\r\n"
                        "   MailRoot=" +
                            dir_ / "MailRoot/" +
                            "\r\n"
                            "   TransLevel=(1)3\r\n"
                            "   AdminCheckInterval=sixty\r\n"
                            "[/$SYS]\r\n"
                            "[edit]\r\n" +
                            listBody + "[/edit]\r\n");
    }
    std::vector<std::string> PostAndTakeRecipients(const std::string& subject) {
        server_->StoreMessage("edit", Post("alice@example.org", "edit@example.org", subject));
        std::vector<ForwardFile> files = server_->WaitForForwardFiles(1, 15s);
        std::vector<std::string> recipients;
        for (const ForwardFile& f : files)
            recipients.insert(recipients.end(), f.recipients.begin(), f.recipients.end());
        std::sort(recipients.begin(), recipients.end());
        return recipients;
    }
    void PostUpdatedAndWaitForReload(int reloads) {
        EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "updated"},
                                   {{"VORNA_EVENTS", events_}}),
                  std::optional<int>(0));
        for (int i = 0; i < 600 && test::CountText(dir_ / "daemon.out",
                                                   "Reloading the settings of list edit") < reloads;
             ++i)
            std::this_thread::sleep_for(25ms);
        ASSERT_EQ(test::CountText(dir_ / "daemon.out", "Reloading the settings of list edit"),
                  reloads)
            << Output();
    }
};

TEST_F(StoreEdits, AMemberRemovedByAnEditGetsNoFurtherPost) {
    WriteStore(
        "   Abbreviation=demo\r\n"
        "   intervall=1\r\n"
        "   Add2369Headres=(1)1\r\n"
        "   Nonsub=(1) 7\r\n"
        "   interval=1\r\n"
        "   [Members]\r\n"
        "      ; readers first\r\n"
        "      alice@example.org\r\n"
        "      # carol left in May\r\n"
        "      bob@example.org\r\n"
        "   [/Members]\r\n");
    StartDaemon();
    for (const char* reported : {
             "Configuration: list edit: unknown key \"intervall\" is ignored; did you mean "
             "interval?",
             "Configuration: list edit: unknown key \"Add2369Headres\" is ignored; did you mean "
             "Add2369Headers?",
             "Configuration: list edit: Nonsub holds 7, outside 0 to 3",
             "Configuration: global settings: AdminCheckInterval holds the text \"sixty\" where a "
             "4-byte",
         })
        EXPECT_NE(Output().find(reported), std::string::npos) << reported << "\n" << Output();
    EXPECT_EQ(PostAndTakeRecipients("before"),
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}));

    // bob is removed by hand, without the "changed" key.
    std::string store = test::ReadFile(dir_ / "VORNA.TNI");
    size_t bob = store.find("      bob@example.org\r\n");
    ASSERT_NE(bob, std::string::npos);
    store.erase(bob, std::string("      bob@example.org\r\n").size());
    test::WriteFile(dir_ / "VORNA.TNI", store);
    PostUpdatedAndWaitForReload(1);
    EXPECT_EQ(PostAndTakeRecipients("after"), std::vector<std::string>{"alice@example.org"});

    // An UPDATED with nothing edited reads nothing again.
    PostUpdatedAndWaitForReload(1);

    // The "changed" handshake still works, and the daemon's write of it keeps the rest as
    // typed: text as text, numbers in their width, comments where they were.
    store = test::ReadFile(dir_ / "VORNA.TNI");
    store.insert(store.find("[edit]\r\n") + 8, "   changed=(1)1\r\n");
    test::WriteFile(dir_ / "VORNA.TNI", store);
    PostUpdatedAndWaitForReload(2);
    // The store is saved when the refresh closes it, just after the log line.
    ASSERT_TRUE(WaitForText(dir_ / "VORNA.TNI", "changed=(1)0"));
    std::string written = test::ReadFile(dir_ / "VORNA.TNI");
    for (const char* kept :
         {"Abbreviation=demo\r\n", "changed=(1)0\r\n", "Nonsub=(1) 7\r\n", "interval=1\r\n",
          "; readers first\r\n", "# carol left in May\r\n", "# Vorna's store, written by hand\r\n",
          "AdminCheckInterval=sixty\r\n"})
        EXPECT_NE(written.find(kept), std::string::npos) << kept << "\n" << written;
    EXPECT_EQ(PostAndTakeRecipients("tagged"), std::vector<std::string>{"alice@example.org"});
    StopDaemon();
}

// A refresh that finds an archiving list unchanged leaves its archive period alone: only
// a list whose keys were read again may change it.
TEST_F(StoreEdits, AnUnchangedArchivingListKeepsItsPeriodAcrossARefresh) {
    WriteStore(
        "   Abbreviation=demo\r\n"
        "   interval=60\r\n"
        "   ArcEnabled=(1)1\r\n"
        "   ArcInterval=9\r\n"
        "   ArcTimeUnit=(1)1\r\n");
    StartDaemon();
    // A new list makes the refresh visible; "edit" itself is not touched.
    test::WriteFile(dir_ / "VORNA.TNI", test::ReadFile(dir_ / "VORNA.TNI") +
                                            "[other]\r\n   interval=60\r\n[/other]\r\n");
    EXPECT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "updated"},
                               {{"VORNA_EVENTS", events_}}),
              std::optional<int>(0));
    ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Adding list other")) << Output();
    EXPECT_EQ(Output().find("The archive period is now"), std::string::npos) << Output();
    EXPECT_EQ(test::CountText(dir_ / "daemon.out", "Reloading the settings of list edit"), 0)
        << Output();
}

TEST_F(StoreEdits, ALineThatCannotBeReadIsReportedAndTheFileIsNeverRewritten) {
    WriteStore(
        "   changed=(1)1\r\n"
        "   Abbreviation=demo\r\n"
        "   this line has no equals sign\r\n"
        "   [Members]\r\n"
        "      alice@example.org\r\n"
        "   [/Members]\r\n");
    const std::string typed = test::ReadFile(dir_ / "VORNA.TNI");
    StartDaemon();
    EXPECT_NE(Output().find("VORNA.TNI line 12 cannot be read and is skipped: \"this line has no "
                            "equals sign\""),
              std::string::npos)
        << Output();
    // A reload must reset "changed": that write is refused, visibly, and nothing is lost.
    PostUpdatedAndWaitForReload(1);
    EXPECT_TRUE(WaitForText(dir_ / "daemon.out", "could not be reset")) << Output();
    EXPECT_EQ(test::ReadFile(dir_ / "VORNA.TNI"), typed);
    EXPECT_EQ(PostAndTakeRecipients("still served"), std::vector<std::string>{"alice@example.org"});
    StopDaemon();
}

}  // namespace
}  // namespace vorna
