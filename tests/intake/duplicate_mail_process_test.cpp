// Local mode with the built daemon: a message the mail server stores twice (an MTA that
// delivered it again after a lost reply) goes out once, and a command mail stored twice is
// answered once; the log says why the second copy went nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/list_mail_daemon.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::ForwardFile;

constexpr const char* kDuplicate = "Duplicate of a message taken on ";

class DuplicateMail : public test::ListMailDaemon {
  protected:
    // The second delivery differs in the lines the receiving server adds.
    static std::string Delivered(const std::string& hop, const std::string& message,
                                 const std::string& sender = "alice@example.org") {
        return "Return-Path: <" + sender + ">\r\nReceived: by " + hop +
               ".example.org; Sun, 13 Dec 2026 09:00:00 +0000\r\n" + message;
    }
    // Waits until the log tells of the duplicate count times.
    void WaitForDuplicates(int count) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (test::CountText(dir_ / "daemon.out", kDuplicate) < count &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(test::CountText(dir_ / "daemon.out", kDuplicate), count) << Output();
    }
};

TEST_F(DuplicateMail, APostStoredTwiceGoesOutOnce) {
    Members("tech", "Members",
            {{"alice@example.org", kOrdinaryMember}, {"bob@example.org", kOrdinaryMember}});
    StartDaemon();
    const std::string post =
        Post("alice@example.org", "tech@example.org", "Agenda", "Message-ID: <agenda@x.org>\r\n");
    server_->StoreMessage("tech", Delivered("mx1", post));
    std::vector<ForwardFile> sent = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(sent.size(), 1u) << Output();
    EXPECT_EQ(sent[0].recipients,
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}));

    server_->StoreMessage("tech", Delivered("mx2", post));
    WaitForDuplicates(1);
    EXPECT_NE(Output().find(": <agenda@x.org> not distributed or answered again"),
              std::string::npos)
        << Output();
    // A new post after it still goes out: the list was not held up by the copy.
    server_->StoreMessage("tech", Delivered("mx1", Post("alice@example.org", "tech@example.org",
                                                        "Minutes", "Message-ID: <m@x.org>\r\n")));
    sent = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(sent.size(), 1u) << Output();
    EXPECT_NE(sent[0].message.find("Minutes"), std::string::npos);
    EXPECT_TRUE(server_->WaitingMessages("tech").empty());
    StopDaemon();
    EXPECT_TRUE(server_->TakeForwardFiles().empty()) << "no second copy of the agenda";
}

TEST_F(DuplicateMail, ACommandMailStoredTwiceIsAnsweredOnce) {
    Text("$SYS", "AdminName", "lists");
    StartDaemon();
    // No Message-ID: the header block and body know it.
    const std::string command =
        "From: carol@example.org\r\nTo: lists@example.org\r\n"
        "Subject: help\r\n\r\nHELP\r\n";
    server_->StoreMessage("lists", Delivered("mx1", command, "carol@example.org"));
    std::vector<ForwardFile> replies = server_->WaitForForwardFiles(1, 20s);
    ASSERT_EQ(replies.size(), 1u) << Output();
    EXPECT_EQ(replies[0].recipients, std::vector<std::string>{"carol@example.org"});

    server_->StoreMessage("lists", Delivered("mx2", command, "carol@example.org"));
    WaitForDuplicates(1);
    EXPECT_NE(Output().find("a message without Message-ID (header digest "), std::string::npos)
        << Output();
    EXPECT_TRUE(server_->WaitingMessages("lists").empty());
    StopDaemon();
    EXPECT_TRUE(server_->TakeForwardFiles().empty()) << "answered once";
}

}  // namespace
}  // namespace vorna
