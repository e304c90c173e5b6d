// "vornactl queue": each message in progress with its list, sender, recipients done and
// waiting, tries, next try and last error; a journal that cannot be read is named, and
// what is no regular file is passed over.
#include "control/queue_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "delivery/delivery_journal.h"
#include "support/settings_support.h"
#include "support/test_support.h"

namespace vorna {
namespace {

TEST(QueueReport, ShowsProgressTriesAndTheLastErrorOfEachEntry) {
    test::TempDir dir;
    test::UseQueueDirectory(dir / "queue/");
    std::ostringstream empty;
    EXPECT_EQ(RunQueueReport(empty), 0);
    EXPECT_EQ(empty.str(), "The delivery queue is empty.\n");

    test::WriteFile(dir / "post.msg", "Subject: x\r\n\r\nx\r\n");
    JournalHead head;
    head.sender = "owner-tech@example.org";
    head.logName = "tech    ";
    head.created = 1700000000;
    head.recipients = {"a@x", "b@x", "c@x"};
    std::string problem;
    std::optional<DeliveryJournal> journal =
        DeliveryJournal::Create(dir / "queue", dir / "post.msg", head, {}, problem);
    ASSERT_TRUE(journal) << problem;
    ASSERT_TRUE(journal->RecordDone({1}));
    ASSERT_TRUE(journal->RecordTry({1700000010, 1700000070, "451 4.3.0 mailbox busy"}));
    test::WriteFile(dir / "queue/ZZZZZZZZ.jnl", "not a journal\n");
    // A FIFO is no entry: reading it would hang "vornactl queue" and "vornactl status".
    ASSERT_EQ(mkfifo((dir / "queue/ZZZZZZZY.jnl").c_str(), 0600), 0);

    std::ostringstream out;
    EXPECT_EQ(RunQueueReport(out), 0);
    std::string text = out.str();
    EXPECT_NE(text.find("2 message(s) in the delivery queue"), std::string::npos) << text;
    EXPECT_NE(text.find(journal->Stem() + "  list tech, from owner-tech@example.org, taken "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("3 recipient(s): 1 done, 2 waiting; 1 try, next "), std::string::npos)
        << text;
    EXPECT_NE(text.find("last error: 451 4.3.0 mailbox busy"), std::string::npos) << text;
    EXPECT_NE(text.find("ZZZZZZZZ  the journal cannot be read: not a delivery journal"),
              std::string::npos)
        << text;

    std::ostringstream summary;
    WriteQueueSummary(summary);
    EXPECT_EQ(summary.str(),
              "  2 message(s) in progress, 2 recipient(s) waiting (vornactl queue)\n");
    test::UseQueueDirectory(kDefaultQueueDirectory);
}

}  // namespace
}  // namespace vorna
