// Confirmation of another address's change in remote mode: the built daemon fetches
// command mail from a real POP3 server (a private Dovecot) and sends through a real SMTP
// server (aiosmtpd capturing). A stranger's SUBSCRIBE and UNSUBSCRIBE of other addresses
// mail those addresses and change nothing until they answer.
#include <gtest/gtest.h>

#include <algorithm>

#include "lists/member_store.h"
#include "config/config_store.h"
#include "support/remote_daemon.h"

namespace vorna {
namespace {

std::vector<std::string> StoredMembers(const std::string& storePath) {
    ConfigHandle store = ConfigOpen(storePath, true);
    EXPECT_TRUE(store);
    MemberSet set;
    LoadMemberSet(store, "open", "Members", set);
    EXPECT_TRUE(ConfigClose(store));
    std::vector<std::string> out;
    for (const Member& m : set.Entries()) out.push_back(m.address);
    return out;
}

// The message captured for the recipient alone that holds the text, or empty.
std::string MessageTo(const std::vector<test::CapturedMessage>& all, const std::string& recipient,
                      const std::string& text) {
    for (const test::CapturedMessage& m : all) {
        if (m.recipients == std::vector<std::string>{recipient} &&
            m.data.find(text) != std::string::npos)
            return m.data;
    }
    return std::string();
}

// The code after the confirmation line in a request.
std::string CodeIn(const std::string& message, const std::string& line) {
    size_t at = message.find(line + " ");
    return at == std::string::npos ? std::string() : message.substr(at + line.size() + 1, 32);
}

class RemoteConfirmation : public test::RemoteDaemon {};

TEST_F(RemoteConfirmation, AStrangersChangesOfOtherAddressesWaitForTheirAnswers) {
    ASSERT_TRUE(pop_.PlaceMessage("lists",
                                  "Return-Path: <eve@example.org>\r\nFrom: eve@example.org\r\n"
                                  "To: lists@example.org\r\nSubject: changes\r\n\r\n"
                                  "SUBSCRIBE open victim@example.org\r\n"
                                  "UNSUBSCRIBE open alice@example.org\r\n"));
    ASSERT_TRUE(ConfigWriteVar(store_, "$SYS", "AdminCheckInterval", uint32_t{3600}));
    MemberSet members;
    members.AddMember("alice@example.org", kOrdinaryMember);
    ASSERT_TRUE(StoreMemberSet(store_, "open", "Members", members));
    StartDaemon();
    // The reply to Eve and one request to each address named.
    ASSERT_TRUE(WaitForMessages(3)) << Output();
    std::vector<test::CapturedMessage> sent = smtp_.Messages();
    EXPECT_EQ(sent.size(), 3u);
    std::string reply = MessageTo(sent, "eve@example.org", "==> SUBSCRIBE open");
    EXPECT_NE(reply.find("victim@example.org has been asked by mail to confirm the subscription "
                         "to open."),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("alice@example.org has been asked by mail to confirm leaving open."),
              std::string::npos)
        << reply;
    std::string toVictim = MessageTo(sent, "victim@example.org", "confirm subscribe open");
    std::string toAlice = MessageTo(sent, "alice@example.org", "confirm unsubscribe open");
    for (const std::string& request : {toVictim, toAlice}) {
        EXPECT_NE(request.find("This request was made in a message from eve@example.org, for the "
                               "list open."),
                  std::string::npos)
            << request;
    }
    EXPECT_EQ(StoredMembers(dir_ / "VORNA.TNI"), std::vector<std::string>{"alice@example.org"});

    // Both answer by replying to their requests; RECEIVED fetches the answers at once.
    std::string subscribeCode = CodeIn(toVictim, "confirm subscribe open");
    std::string unsubscribeCode = CodeIn(toAlice, "confirm unsubscribe open");
    ASSERT_EQ(subscribeCode.size(), 32u) << toVictim;
    ASSERT_EQ(unsubscribeCode.size(), 32u) << toAlice;
    ASSERT_TRUE(pop_.PlaceMessage("lists",
                                  "From: victim@example.org\r\nTo: lists@example.org\r\n"
                                  "Subject: Re: confirm subscribe open " +
                                      subscribeCode + "\r\n\r\n> quoted\r\n"));
    ASSERT_TRUE(pop_.PlaceMessage("lists",
                                  "From: alice@example.org\r\nTo: lists@example.org\r\n"
                                  "Subject: Re: confirm unsubscribe open " +
                                      unsubscribeCode + "\r\n\r\n> quoted\r\n"));
    EXPECT_TRUE(PostReceived());
    ASSERT_TRUE(WaitForMessages(5)) << Output();
    sent = smtp_.Messages();
    for (const char* who : {"victim@example.org", "alice@example.org"}) {
        EXPECT_FALSE(MessageTo(sent, who, "Thank you: your confirmation has been received").empty())
            << who;
    }
    EXPECT_EQ(StoredMembers(dir_ / "VORNA.TNI"), std::vector<std::string>{"victim@example.org"});
    StopDaemon();
}

}  // namespace
}  // namespace vorna
