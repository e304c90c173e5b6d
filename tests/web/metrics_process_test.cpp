// The daemon's counts as /metrics shows them: a post through the running daemon is
// counted (taken, queued, handed over, per list), the counts survive a restart, and no
// member's address appears.
#include <gtest/gtest.h>

#include <thread>

#include "support/list_mail_daemon.h"
#include "support/web_server.h"

namespace vorna::test {
namespace {

class Metrics : public ListMailDaemon {
  protected:
    void SetUp() override {
        ListMailDaemon::SetUp();
        Text("news", "Abbreviation", "news");
        Members("news", "Owners", {{"owner@example.org", kOrdinaryMember}});
        Members("news", "Members",
                {{"ann@example.org", kOrdinaryMember}, {"ben@example.org", kOrdinaryMember}});
    }

    // Posts to the list and waits until the companion was handed both copies.
    void PostAndDeliver(const std::string& subject) {
        server_->StoreMessage("news", Post("ann@example.org", "news@example.org", subject));
        server_->PostReceived();
        size_t copies = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (copies < 2 && std::chrono::steady_clock::now() < end) {
            for (const ForwardFile& f : server_->WaitForForwardFiles(1, std::chrono::seconds(1)))
                if (f.message.find(subject) != std::string::npos) copies += f.recipients.size();
            // A daemon that was still starting may have missed the first signal.
            if (copies == 0) server_->PostReceived();
        }
        ASSERT_EQ(copies, 2u) << Output();
    }

    // The metrics page once it shows the line (the daemon saves its counts every few
    // seconds), or the last page seen.
    std::string MetricsWith(const std::string& line) {
        std::string page;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            page = HttpGet(web_.Port(), "/metrics").body;
            if (page.find("\n" + line + "\n") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return page;
    }

    WebServerProcess web_;
};

TEST_F(Metrics, CountWhatTheDaemonDidAndContinueAfterARestart) {
    StartDaemon();
    ASSERT_TRUE(web_.Start(dir_.Path(), {}, {{"VORNA_EVENTS", events_}})) << web_.Output();
    PostAndDeliver("first");
    std::string page = MetricsWith("vorna_list_posts_total{list=\"news\"} 1");
    EXPECT_NE(page.find("\nvorna_list_posts_total{list=\"news\"} 1\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\nvorna_list_messages_taken_total{list=\"news\"} 1\n"), std::string::npos);
    EXPECT_NE(page.find("\nvorna_queue_messages_taken_total 1\n"), std::string::npos);
    EXPECT_NE(page.find("\nvorna_recipients_handed_over_total 2\n"), std::string::npos);
    EXPECT_NE(page.find("\nvorna_up 1\n"), std::string::npos);
    EXPECT_NE(page.find("\nvorna_queue_messages 0\n"), std::string::npos);
    EXPECT_EQ(page.find('@'), std::string::npos);

    StopDaemon();
    EXPECT_NE(MetricsWith("vorna_up 0").find("\nvorna_up 0\n"), std::string::npos);
    StartDaemon();
    PostAndDeliver("second");
    page = MetricsWith("vorna_list_posts_total{list=\"news\"} 2");
    EXPECT_NE(page.find("\nvorna_list_posts_total{list=\"news\"} 2\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\nvorna_recipients_handed_over_total 4\n"), std::string::npos);
    StopDaemon();
}

}  // namespace
}  // namespace vorna::test
