// Command mail cannot be turned into a flood: the built daemon mails an address at most one
// pending confirmation request per list, and a few a day over all lists, however many
// SUBSCRIBE lines name it, bounds the requests one sender may have pending without pushing
// out anybody else's, binds each code to its list, and keeps a reply within MaxMessageSize
// however many GETs ask for.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "support/command_mail.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using test::CodeFor;
using test::Count;
using test::ForwardFile;
using test::Has;

class Amplifiers : public test::CommandMailDaemon {
  protected:
    // Forward files that go to the address.
    static int MailsTo(const std::vector<ForwardFile>& files, const std::string& address) {
        int n = 0;
        for (const ForwardFile& f : files) {
            for (const std::string& r : f.recipients) n += r == address ? 1 : 0;
        }
        return n;
    }
};

struct FloodCase {
    const char* name;
    std::vector<std::string> lists;  // the victim is named on each in turn
    bool requireConfirmation;
    uint32_t perDay;  // ConfirmationMailsPerDay; 0: not set (the default, 3)
    int mails;        // what reaches the victim
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class Flood : public Amplifiers, public ::testing::WithParamInterface<FloodCase> {};

// A thousand SUBSCRIBE lines naming one victim, in one message of as many lines as a
// message may hold and in nine more from other senders, spread over the lists: the victim
// gets one request per list at most and no more than its day's allowance over all of them,
// also after a restart; the refusal is logged once.
TEST_P(Flood, AThousandSubscribesGiveTheVictimAtMostItsDailyRequests) {
    const FloodCase& c = GetParam();
    for (const std::string& list : c.lists)
        Flag(list, "RequireConfirmation", c.requireConfirmation);
    if (c.perDay != 0) {
        ASSERT_TRUE(ConfigWriteVar(store_, "$SYS", "ConfirmationMailsPerDay", c.perDay));
    }
    StartDaemon();
    const std::string victim = "victim@example.org";
    // Ten messages from ten senders; each carries 100 command lines (the Subject and 99 body
    // lines), as many as a message may.
    std::vector<std::string> messages;
    int line = 0;
    auto next = [&] { return "SUBSCRIBE " + c.lists[line++ % c.lists.size()] + " " + victim; };
    for (int m = 0; m < 10; ++m) {
        std::string subject = next();
        std::string body;
        for (int i = 0; i < 99; ++i) body += next() + "\r\n";
        messages.push_back(Message("mallory" + std::to_string(m) + "@example.org", subject, body));
    }
    std::vector<ForwardFile> files = Send(messages, 10 + c.mails);
    EXPECT_EQ(MailsTo(files, victim), c.mails);
    std::string replies;
    for (int m = 0; m < 10; ++m)
        replies += ReplyTo(files, "mallory" + std::to_string(m) + "@example.org");
    EXPECT_EQ(Count(replies, "==> SUBSCRIBE "), 1000);
    EXPECT_EQ(Count(replies, victim + " has been asked by mail to confirm the subscription"),
              c.mails);
    int limited = Count(replies, victim + " has been mailed");
    EXPECT_EQ(Count(replies, "is waiting for an answer") + limited, 1000 - c.mails)
        << replies.substr(0, 3000);
    EXPECT_EQ(limited > 0, c.mails < static_cast<int>(c.lists.size()));

    // The requests that went out still confirm: the victim joins the first list.
    std::string code = CodeFor(files, victim, "confirm subscribe " + c.lists[0]);
    std::string reply = Ask(*this, victim, "confirm subscribe " + c.lists[0] + " " + code + "\r\n");
    EXPECT_TRUE(Has(reply, "Thank you: your confirmation has been received")) << reply;

    // The count survives a restart: with the first list's request used up, a new one there
    // mails the victim nothing when the day's allowance is spent.
    RestartDaemon();
    reply = ReplyTo(Send({Message("mallory@example.org", "",
                                  "UNSUBSCRIBE " + c.lists[0] + " " + victim + "\r\n")},
                         c.mails < static_cast<int>(c.perDay == 0 ? 3 : c.perDay) ? 2 : 1),
                    "mallory@example.org");
    StopDaemon();
    EXPECT_EQ(Addresses(StoredMembers(c.lists[0])), std::vector<std::string>{victim});
    std::string log = Log();
    EXPECT_EQ(Count(log, "No more confirmation requests go to " + victim + " today"),
              limited > 0 || Has(reply, "has been mailed") ? 1 : 0)
        << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Flood,
    ::testing::Values(FloodCase{"two_lists_one_a_day", {"conf", "open"}, true, 1, 1},
                      FloodCase{
                          "two_lists_without_require_confirmation", {"conf", "open"}, false, 0, 2},
                      FloodCase{"four_lists_three_a_day", {"l1", "l2", "l3", "l4"}, true, 0, 3}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

TEST_F(Amplifiers, ASenderIsBoundedWhileOthersRequestsAndCodesStayTheirOwn) {
    Flag("conf", "RequireConfirmation", true);
    Flag("conf2", "RequireConfirmation", true);
    StartDaemon();
    // A real request on two lists within one second: one code per list.
    std::vector<ForwardFile> files =
        Send({Message("hans@example.org", "join", "SUBSCRIBE conf\r\nSUBSCRIBE conf2\r\n")}, 3);
    std::string one = CodeFor(files, "hans@example.org", "confirm subscribe conf");
    std::string two = CodeFor(files, "hans@example.org", "confirm subscribe conf2");
    EXPECT_NE(one, two);

    // One sender naming forty strangers gets ten requests mailed, then refusals.
    std::string body;
    for (int i = 0; i < 40; ++i)
        body += "subscribe conf s" + std::to_string(i) + "@example.org\r\n";
    files = Send({Message("mallory@example.org", "", body)}, 11);
    std::string reply = ReplyTo(files, "mallory@example.org");
    EXPECT_EQ(Count(reply, "has been asked by mail to confirm the subscription to conf."), 10)
        << reply;
    EXPECT_EQ(Count(reply, "You already have 10 confirmation requests waiting on conf."), 30);
    EXPECT_EQ(MailsTo(files, "s10@example.org"), 0);

    // Hans's requests are still there, and each code confirms on its own list only.
    reply = Ask(*this, "hans@example.org",
                "confirm subscribe conf2 " + one + "\r\nconfirm subscribe conf " + one +
                    "\r\nconfirm subscribe conf2 " + two + "\r\n");
    EXPECT_EQ(Count(reply, "That confirmation code is not (or no longer) waiting here."), 1)
        << reply;
    EXPECT_EQ(Count(reply, "Thank you: your confirmation has been received"), 2);
    StopDaemon();
    EXPECT_EQ(Addresses(StoredMembers("conf")), std::vector<std::string>{"hans@example.org"});
    EXPECT_EQ(Addresses(StoredMembers("conf2")), std::vector<std::string>{"hans@example.org"});
    // Each pending request names who asked for it.
    EXPECT_EQ(Count(test::ReadFile(dir_ / "Pending.conf.txt"), " mallory@example.org "), 10);
}

// An archive file of exactly 1 MiB whose first and last lines can be counted.
std::string MegabyteArchive() {
    const size_t size = 1024 * 1024;
    std::string text = "From: ann@example.org\r\n\r\nFIRST LINE\r\n";
    while (text.size() < size - 64) text += "An archived line of the list, kept for members.\r\n";
    text += std::string(size - text.size() - 11, '.') + "\r\nLAST LINE";
    return text;
}

TEST_F(Amplifiers, NinetyNineGetsOfAMegabyteGiveOneBoundedReply) {
    Members("arc", "Members", {{"ann@example.org", kOrdinaryMember}});
    Flag("arc", "ArcEnabled", true);
    std::filesystem::create_directories(dir_ / "archives/arc");
    std::string archive = MegabyteArchive();
    ASSERT_EQ(archive.size(), 1024u * 1024u);
    test::WriteFile(dir_ / "archives/arc/20261201.arc", archive);
    StartDaemon();
    std::string body;
    for (int i = 0; i < 99; ++i) body += "GET arc 20261201.arc\r\n";
    std::vector<ForwardFile> files = Send({Message("ann@example.org", "", body)}, 1);
    ASSERT_EQ(files.size(), 1u);
    const std::string& reply = files[0].message;
    // Within the default MaxMessageSize: nine whole copies, then "too large".
    EXPECT_LE(reply.size(), 10240000u);
    EXPECT_EQ(Count(reply, "==> GET arc 20261201.arc\r\n"), 99);
    EXPECT_EQ(Count(reply, "\r\nFIRST LINE\r\n"), 9);
    EXPECT_EQ(Count(reply, "\r\nLAST LINE"), 9);
    EXPECT_EQ(Count(reply, "That would make this reply larger than 10240000 bytes"), 90);

    // The bound is MaxMessageSize: with 1.5 MB the second GET of a message is refused; a
    // small listing still fits.
    StopDaemon();
    store_ = ConfigOpen(dir_ / "VORNA.TNI", true);
    ASSERT_TRUE(store_);
    ASSERT_TRUE(ConfigWriteVar(store_, "$SYS", "MaxMessageSize", uint32_t{1500000}));
    StartDaemon();
    std::string small = Ask(*this, "ann@example.org",
                            "GET arc 20261201.arc\r\nGET arc 20261201.arc\r\nINDEX arc\r\n");
    EXPECT_LE(small.size(), 1500000u);
    EXPECT_EQ(Count(small, "\r\nLAST LINE"), 1);
    EXPECT_EQ(Count(small, "That would make this reply larger than 1500000 bytes"), 1);
    EXPECT_TRUE(Has(small, "==> INDEX arc\r\nThe archive files of arc:")) << small.substr(0, 2000);
    EXPECT_TRUE(Has(small, "2 file(s).")) << small.substr(small.size() - 2000);
    StopDaemon();
}

}  // namespace
}  // namespace vorna
