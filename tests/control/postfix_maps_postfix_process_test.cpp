// A private Postfix set up with the table "vornactl postfix-maps" prints, as the README's
// recipe says: an unknown address of the list domain is refused in the SMTP dialogue (no
// report is written later, to a sender who may be forged), while every address the lists
// and the administrator answer at, tagged ones too, is taken and stored by
// vorna-companion deliver in its mailbox.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "support/loopback_peer.h"
#include "support/postfix_server.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStore =
    "[$SYS]\n"
    "   LocalPilcor=(1) 1\n"
    "   MailDomain=lists.example.org\n"
    "   MailRoot=MailRoot\\\n"
    "[/$SYS]\n"
    "[friends]\n"
    "   Abbreviation=friends\n"
    "[/friends]\n"
    "[News]\n"
    "   Abbreviation=news\n"
    "[/News]\n";

// Stored messages per mailbox of the mail root.
std::map<std::string, size_t> StoredMessages(const std::string& mailRoot) {
    std::map<std::string, size_t> stored;
    for (const std::string& file : test::FilesUnder(mailRoot)) {
        std::filesystem::path path(file);
        if (path.extension() == ".MSG") ++stored[path.parent_path().filename().string()];
    }
    return stored;
}

TEST(PostfixMaps, PostfixRefusesUnknownAddressesAtRcptAndTakesTheListsOwn) {
    std::string why = test::PostfixServer::WhyNotAvailable();
    if (!why.empty()) GTEST_SKIP() << "no private Postfix here: " << why;
    test::TempDir dir;
    test::WriteFile(dir / "VORNA.TNI", kStore);
    std::filesystem::create_directories(dir / "MailRoot");

    std::string printed;
    ASSERT_EQ(test::RunProgram({"/bin/sh", "-c", "exec \"$0\" postfix-maps > maps",
                                test::BuiltProgram("vornactl")},
                               {}, 20s, &printed, dir.Path()),
              std::optional<int>(0))
        << printed;
    EXPECT_EQ(printed, "") << "nothing on standard error";
    std::string table = test::ReadFile(dir / "maps");

    // A copy of the program the pipe's user can reach wherever the build lies.
    std::string program = dir / "vorna-companion";
    std::filesystem::copy_file(test::BuiltProgram("vorna-companion"), program);
    test::PostfixOptions options;
    options.addressTable = table;
    options.pipeArgv = program + " -C " + dir.Path() + " -T deliver ${mailbox} -f ${sender}";
    options.pipeEnvironment = {"VORNA_EVENTS=" + dir / "events"};
    options.relayPort = test::FreeLoopbackPort();  // nothing may leave: no report either
    options.taggedAddresses = true;
    test::PostfixServer postfix;
    if (!postfix.Start(options)) {
        ASSERT_EQ(postfix.Problem().find("postmap"), std::string::npos) << postfix.Problem() << "\n"
                                                                        << table;
        GTEST_SKIP() << "Postfix cannot run here: " << postfix.Problem();
    }
    ASSERT_TRUE(test::GiveTreeTo(dir.Path(), "nobody"));

    const struct {
        const char* address;
        const char* mailbox;  // nullptr: refused at RCPT
    } cases[] = {
        {"friends@lists.example.org", "friends"},
        {"friends+digest@lists.example.org", "friends"},
        {"News@lists.example.org", "News"},
        {"friends-bounces+AB2C.x-1@lists.example.org", "friends-bounces"},
        {"news-bounces@lists.example.org", "News-bounces"},
        {"vornavorna@lists.example.org", "VornaVorna"},
        {"stranger@lists.example.org", nullptr},
        {"friends-request@lists.example.org", nullptr},
        {"friends-owner+x@lists.example.org", nullptr},
        {"stranger-bounces+AB2C@lists.example.org", nullptr},
    };
    // One transaction, as a sender's server makes it: every RCPT's reply, then DATA for
    // the recipients taken.
    std::string recipients;
    for (const auto& c : cases)
        recipients += std::string(recipients.empty() ? "" : ",") + c.address;
    std::string replies;
    auto sent = test::RunProgram(
        {"/usr/bin/python3", "-c",
         "import smtplib,sys\n"
         "s=smtplib.SMTP('127.0.0.1',int(sys.argv[1]))\n"
         "s.ehlo('sender.example.net')\n"
         "s.mail('ann@example.net')\n"
         "taken=0\n"
         "for r in sys.argv[2].split(','):\n"
         "  code,_=s.rcpt(r)\n"
         "  print(code,r)\n"
         "  taken+=code==250\n"
         "if taken: s.data(b'From: ann@example.net\\r\\nSubject: hello\\r\\n\\r\\nHello.\\r\\n')\n"
         "s.quit()\n",
         std::to_string(postfix.Port()), recipients},
        {}, 30s, &replies);
    ASSERT_EQ(sent, std::optional<int>(0)) << replies << postfix.Log();

    std::map<std::string, size_t> expected;
    for (const auto& c : cases) {
        std::string line;
        std::istringstream in(replies);
        for (std::string l; std::getline(in, l);)
            if (l.ends_with(std::string(" ") + c.address)) line = l;
        if (c.mailbox != nullptr) {
            EXPECT_TRUE(line.starts_with("250 ")) << c.address << ": " << line << "\n" << table;
            ++expected[c.mailbox];
        } else {
            EXPECT_TRUE(line.starts_with("5")) << c.address << ": " << line << "\n" << table;
        }
    }
    auto end = std::chrono::steady_clock::now() + 30s;
    while (StoredMessages(dir / "MailRoot") != expected && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(StoredMessages(dir / "MailRoot"), expected) << postfix.Log();
    EXPECT_EQ(postfix.Log().find("status=bounced"), std::string::npos) << postfix.Log();
    postfix.Stop();
}

}  // namespace
}  // namespace vorna
