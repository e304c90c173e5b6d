// Command mail end to end: the built daemon in local mode with a real text store; command
// messages stored in the administrator's account come back as replies in forward files,
// and the store on disk shows every change, also after a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "config/config_store.h"
#include "lists/member_store.h"
#include "support/command_mail.h"
#include "support/companion_server.h"
#include "support/test_support.h"
#include "transport/encodings.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using test::CodeFor;
using test::CompanionServer;
using test::Count;
using test::ForwardFile;
using test::Has;
using test::WaitForText;

class CommandMail : public test::CommandMailDaemon {};

// What a code would be without the key: MD5 of the local time stamp and the address.
std::string UnkeyedCode(std::time_t when, const std::string& address) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::unique_ptr<MD5Context> md5 = MD5Init();
    MD5Update(*md5, stamp);
    MD5Update(*md5, address);
    uint8_t digest[kDigestSize];
    MD5Final(md5, digest);
    return DigestToHex(digest);
}

TEST_F(CommandMail, SubscribeAndUnsubscribeChangeTheStoreAndSurviveARestart) {
    test::WriteFile(dir_ / "welcome.txt", "Subject: Welcome to %L\r\n\r\nHello %S.\r\n");
    Text("open", "WelcomeMessage", dir_ / "welcome.txt");
    Flag("closed", "EnableLongSubscribe", false);
    Flag("closed", "EnableSubscribe", false);
    Members("closed", "Owners", {{"boss@example.org", kOrdinaryMember}});
    StartDaemon();

    // Alice subscribes herself at once (with a welcome notice); the others she names are
    // asked first.
    std::vector<ForwardFile> files =
        Send({Message("Alice <alice@example.org>", "hello",
                      "SUBSCRIBE open\r\n"
                      "subscribe open READONLY WRITEONLY carl@example.org\r\n"
                      "Subscribe open DIGEST dora@example.org\r\n"
                      "subscribe open frank@example.org\r\n"
                      "subscribe open a@b,victim@example.org\r\n"
                      "subscribe open a@b)x\r\n"
                      "subscribe closed gina@example.org\r\n"
                      "unsubscribe open alice@example.org\r\n")},
             4);
    std::string reply = ReplyTo(files, "alice@example.org");
    EXPECT_TRUE(Has(reply, "Subject: Your mailing list commands\r\n")) << reply;
    EXPECT_TRUE(Has(reply, "\r\nAuto-Submitted: auto-replied\r\n"));
    EXPECT_TRUE(Has(reply,
                    "==> SUBSCRIBE open\r\nalice@example.org is now subscribed to open\r\n"
                    "\r\n==> subscribe open READONLY WRITEONLY"))
        << reply;
    EXPECT_TRUE(Has(reply,
                    "carl@example.org\r\nREADONLY and WRITEONLY together leave nothing to "
                    "subscribe to.\r\n\r\n"));
    EXPECT_TRUE(Has(reply,
                    "dora@example.org has been asked by mail to confirm the subscription to "
                    "open."));
    EXPECT_TRUE(Has(reply,
                    "frank@example.org has been asked by mail to confirm the subscription to "
                    "open."));
    EXPECT_TRUE(Has(reply, "The address a@b,victim@example.org cannot be subscribed"));
    EXPECT_TRUE(Has(reply, "The address a@b)x cannot be subscribed"));
    EXPECT_TRUE(Has(reply,
                    "==> subscribe closed gina@example.org\r\nThis list does not allow "
                    "that subscription."));
    EXPECT_TRUE(Has(reply, "The address has been removed from the list.\r\n"));
    std::vector<ForwardFile> all = files;
    // Dora and Frank confirm; each is welcomed then.
    for (const char* who : {"dora@example.org", "frank@example.org"}) {
        std::string code = CodeFor(files, who, "confirm subscribe open");
        std::vector<ForwardFile> confirmed =
            Send({Message(who, "", "confirm subscribe open " + code + "\r\n")}, 2);
        EXPECT_TRUE(Has(ReplyTo(confirmed, who), "Thank you: your confirmation has been received"));
        all.insert(all.end(), confirmed.begin(), confirmed.end());
    }
    // Welcome notices go to the new members from the list, each marked as an automatic
    // answer and sent with the null envelope sender.
    int welcomes = 0;
    for (const ForwardFile& f : all) {
        if (!Has(f.message, "Subject: Welcome to open")) continue;
        ++welcomes;
        EXPECT_EQ(f.sender, "<>");
        EXPECT_FALSE(f.hasSender);
        EXPECT_TRUE(Has(f.message, "\r\nFrom: open@example.org\r\n"));
        EXPECT_TRUE(Has(f.message, "\r\nAuto-Submitted: auto-replied\r\n"));
    }
    EXPECT_EQ(welcomes, 3);  // alice, dora and frank

    // WRITEONLY alone from a non-owner is refused; the owner's request on a closed list
    // goes to the address, and its answer subscribes it.
    reply = Ask(*this, "erin@example.org", "SUBSCRIBE open WRITEONLY\r\n");
    EXPECT_TRUE(Has(reply,
                    "Only an owner of the list may subscribe an address that receives "
                    "nothing."))
        << reply;
    files = Send({Message("boss@example.org", "", "subscribe closed gina@example.org\r\n")}, 2);
    EXPECT_TRUE(Has(ReplyTo(files, "boss@example.org"),
                    "gina@example.org has been asked by mail to confirm the subscription to "
                    "closed."));
    std::string code = CodeFor(files, "gina@example.org", "confirm subscribe closed");
    reply = Ask(*this, "gina@example.org", "confirm subscribe closed " + code + "\r\n");
    EXPECT_TRUE(Has(reply, "Thank you: your confirmation has been received")) << reply;

    // Read back from the store after a restart: the member lists as changed.
    StopDaemon();
    EXPECT_EQ(Addresses(StoredMembers("open")),
              (std::vector<std::string>{"dora@example.org", "frank@example.org"}));
    EXPECT_EQ(StoredMembers("open")[0].flags, kDigest | kMayPost);
    EXPECT_EQ(Addresses(StoredMembers("closed")), std::vector<std::string>{"gina@example.org"});
    StartDaemon();
    reply = Ask(*this, "frank@example.org", "WHO open\r\nWHICH\r\n");
    EXPECT_TRUE(Has(reply,
                    "The members of open:\r\n\r\ndora@example.org\r\nfrank@example.org\r\n"
                    "\r\n2 member(s).\r\n"))
        << reply;
    EXPECT_TRUE(Has(reply, "The lists you belong to:\r\n\r\n    open\r\n")) << reply;
    StopDaemon();
    std::string log = Log();
    EXPECT_TRUE(Has(log, "alice@example.org has been subscribed")) << log;
    EXPECT_TRUE(Has(log, "dora@example.org has been subscribed (digest)"));
    EXPECT_TRUE(Has(log, "Subscription request for gina@example.org refused"));
    EXPECT_TRUE(Has(log, "alice@example.org has been unsubscribed"));
    EXPECT_TRUE(Has(log, "gina@example.org has been subscribed"));
    EXPECT_TRUE(Has(log, "Answered the command mail from alice@example.org"));
}

// A stranger's SUBSCRIBE or UNSUBSCRIBE of another address asks that address, in its own
// language, whether the list requires confirmation or not, and changes nothing until it
// answers; the request says who asked. A second request while one waits mails nothing.
TEST_F(CommandMail, AnotherAddressIsAskedAndNothingChangesUntilItAnswers) {
    Members("open", "Members", {{"alice@example.org", kOrdinaryMember}});
    Flag("conf", "RequireConfirmation", true);
    Text("conf", "ConfReqMessage", "Canned\\%L\\SampleConfReqMessage.txt");
    Text("de1", "language", "de");
    Members("de1", "Members", {{"max@example.org", kOrdinaryMember}});
    Flag("closed", "EnableLongSubscribe", false);
    StartDaemon();
    std::vector<ForwardFile> files = Send({Message("eve@example.org", "",
                                                   "SUBSCRIBE open victim@example.org\r\n"
                                                   "UNSUBSCRIBE open alice@example.org\r\n"
                                                   "SUBSCRIBE conf max@example.org\r\n"
                                                   "SUBSCRIBE closed carl@example.org\r\n"
                                                   "UNSUBSCRIBE open alice@example.org\r\n")},
                                          4);
    std::string reply = ReplyTo(files, "eve@example.org");
    EXPECT_TRUE(Has(reply,
                    "==> SUBSCRIBE open victim@example.org\r\nvictim@example.org has been asked "
                    "by mail to confirm the subscription to open."))
        << reply;
    EXPECT_TRUE(Has(reply,
                    "==> UNSUBSCRIBE open alice@example.org\r\nalice@example.org has been asked "
                    "by mail to confirm leaving open."));
    EXPECT_TRUE(Has(reply, "max@example.org has been asked by mail to confirm the subscription"));
    EXPECT_TRUE(Has(reply,
                    "==> SUBSCRIBE closed carl@example.org\r\nThis list does not allow that "
                    "subscription."));
    EXPECT_TRUE(Has(reply,
                    "A confirmation request about alice@example.org on the list open is waiting "
                    "for an answer"));
    // Each request says who asked, for which list, and that ignoring it changes nothing.
    for (auto [who, list] :
         {std::pair{"victim@example.org", "open"}, std::pair{"alice@example.org", "open"}}) {
        for (const ForwardFile& f : files) {
            if (f.recipients != std::vector<std::string>{who}) continue;
            EXPECT_TRUE(Has(f.message,
                            std::string("This request was made in a message from eve@example.org, "
                                        "for the list ") +
                                list + "."))
                << f.message;
            EXPECT_TRUE(Has(f.message, "ignore this message: nothing changes unless you answer"));
        }
    }
    // Max belongs to a German list: his request is in German, canned text and all.
    for (const ForwardFile& f : files) {
        if (f.recipients != std::vector<std::string>{"max@example.org"}) continue;
        EXPECT_TRUE(Has(f.message, "Diese Anfrage kam in einer Nachricht von eve@example.org"))
            << f.message;
        EXPECT_TRUE(Has(f.message, "Wir haben eine Anfrage erhalten")) << f.message;
    }
    EXPECT_EQ(Addresses(StoredMembers("open")), std::vector<std::string>{"alice@example.org"});
    EXPECT_TRUE(StoredMembers("conf").empty());

    // The addresses answer: now the changes are made.
    std::vector<ForwardFile> answers;
    for (auto [who, line] : {std::pair{"victim@example.org", "confirm subscribe open"},
                             std::pair{"alice@example.org", "confirm unsubscribe open"},
                             std::pair{"max@example.org", "confirm subscribe conf"}}) {
        std::string code = CodeFor(files, who, line);
        reply = Ask(*this, who, std::string(line) + " " + code + "\r\n");
        EXPECT_TRUE(Has(reply, "Thank you: your confirmation has been received") ||
                    Has(reply, "Danke: Ihre Bestaetigung ist eingegangen"))
            << reply;
    }
    StopDaemon();
    EXPECT_EQ(Addresses(StoredMembers("open")), std::vector<std::string>{"victim@example.org"});
    EXPECT_EQ(Addresses(StoredMembers("conf")), std::vector<std::string>{"max@example.org"});
    EXPECT_TRUE(StoredMembers("closed").empty());
}

// The requester is read with the address reader: a quoted name with a comma is answered
// at its address and subscribes that address; a From that cannot be read is logged and
// gets no answer, nor does anything it asked for happen.
TEST_F(CommandMail, TheRequesterIsReadWholeOrNotAnswered) {
    Members("open", "Owners", {{"boss@example.org", kOrdinaryMember}});
    StartDaemon();
    std::vector<ForwardFile> files =
        Send({Message("\"Doe, John\" <j@example.org>", "hello", "SUBSCRIBE open\r\n"),
              Message("Mallory <m@example.org", "hello", "SUBSCRIBE open\r\n")},
             1);
    std::string reply = CommandMail::ReplyTo(files, "j@example.org");
    EXPECT_TRUE(Has(reply, "\r\nTo: j@example.org\r\n")) << reply;
    StopDaemon();
    EXPECT_TRUE(Has(Log(),
                    "Command mail ignored: the From header cannot be read (no closing "
                    "angle bracket)"))
        << Log();
    std::vector<std::string> members = Addresses(StoredMembers("open"));
    EXPECT_NE(std::find(members.begin(), members.end(), "j@example.org"), members.end()) << reply;
    EXPECT_EQ(std::find(members.begin(), members.end(), "m@example.org"), members.end());
    EXPECT_EQ(std::find(members.begin(), members.end(), "Mallory"), members.end());
}

TEST_F(CommandMail, ConfirmationsNeedTheKeyedCodeAndSurviveARestart) {
    Flag("conf", "RequireConfirmation", true);
    Flag("conf", "OwnersMayConfUnsub", true);
    Members("conf", "Owners", {{"owner@example.org", kOrdinaryMember}});
    StartDaemon();
    std::time_t before = std::time(nullptr);
    std::vector<ForwardFile> files =
        Send({Message("hans@example.org", "join", "SUBSCRIBE conf\r\n")}, 2);
    std::time_t after = std::time(nullptr);
    std::string reply = ReplyTo(files, "hans@example.org");
    EXPECT_TRUE(Has(reply,
                    "==> SUBSCRIBE conf\r\n\r\nA request for confirmation has been "
                    "mailed."))
        << reply;
    std::string code = CodeFor(files, "hans@example.org", "Subject: confirm subscribe conf");
    ASSERT_EQ(code.size(), 32u);
    for (const ForwardFile& f : files) EXPECT_TRUE(Has(f.message, "Auto-Submitted: auto-replied"));

    // The code as the unkeyed computation would make it, for every second the request
    // could have been made in, is refused; the key file is the daemon's alone.
    std::string guesses;
    int tried = 0;
    for (std::time_t t = before - 1; t <= after + 1; ++t, ++tried) {
        EXPECT_NE(UnkeyedCode(t, "hans@example.org"), code);
        guesses += "confirm subscribe conf " + UnkeyedCode(t, "hans@example.org") + "\r\n";
    }
    reply = Ask(*this, "hans@example.org", guesses);
    EXPECT_EQ(Count(reply, "That confirmation code is not (or no longer) waiting here."), tried)
        << reply;
    struct stat key;
    ASSERT_EQ(stat((dir_ / "Confirm.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_GE(key.st_size, 16);

    // After a restart the request is still known: answering the request mail confirms.
    RestartDaemon();
    reply = ReplyTo(Send({Message("hans@example.org", "Re: confirm subscribe conf " + code,
                                  "> We have received a request\r\n> to change\r\n")},
                         1),
                    "hans@example.org");
    EXPECT_TRUE(Has(reply, "==> confirm subscribe conf " + code +
                               "\r\nThank you: your confirmation has been received"))
        << reply;
    reply = Ask(*this, "hans@example.org", "confirm subscribe conf " + code + "\r\n");
    EXPECT_TRUE(Has(reply, "That confirmation code is not (or no longer) waiting here.")) << reply;

    // An unsubscription asked by someone else goes to the address and to the owners.
    files = Send({Message("mallory@example.org", "", "unsubscribe conf hans@example.org\r\n")}, 3);
    std::string unsubscribe = CodeFor(files, "hans@example.org", "confirm unsubscribe conf");
    EXPECT_EQ(CodeFor(files, "owner@example.org", "confirm unsubscribe conf"), unsubscribe);
    for (const ForwardFile& f : files) {
        if (f.recipients != std::vector<std::string>{"hans@example.org"}) continue;
        EXPECT_TRUE(Has(f.message, "made in a message from mallory@example.org")) << f.message;
    }
    StopDaemon();
    EXPECT_EQ(Addresses(StoredMembers("conf")), std::vector<std::string>{"hans@example.org"});
    EXPECT_TRUE(Has(test::ReadFile(dir_ / "Pending.conf.txt"), unsubscribe));
}

TEST_F(CommandMail, EveryCommandAndLineModeIsAnsweredInTheRequestersLanguage) {
    Members("alpha", "Members",
            {{"kim@example.org", kOrdinaryMember}, {"max@example.org", kOrdinaryMember}});
    Flag("beta", "EnableWho", false);
    Members("beta", "Owners", {{"olaf@example.org", kOrdinaryMember}});
    Members("beta", "Members", {{"kim@example.org", kReceivesMail}});
    for (const char* list : {"de1", "de2"}) {
        Text(list, "language", "de");
        Members(list, "Members", {{"max@example.org", kOrdinaryMember}});
    }
    StartDaemon();
    const std::string multipart =
        "MIME-Version: 1.0\r\nContent-Type: multipart/alternative;\r\n boundary=XyZ\r\n";
    std::vector<ForwardFile> files =
        Send({Message("kim@example.org", "",
                      "WHO alpha\r\nWHO beta\r\nWHICH\r\nLISTS\r\nVERSION\r\nHELP\r\nHELPME now\r\n"
                      "\r\n> zzquoted\r\nEND\r\nLISTS\r\n"),
              Message("lou@example.org", "", "who alpha\r\n"),
              Message("nina@example.org", "", "LANG de\r\nWHO alpha\r\n"),
              Message("otto@example.org", "Re: WHICH", "VERSION\r\nthanks a lot\r\nLISTS\r\n"),
              Message("paul@example.org", "", "VERSION\r\n",
                      "Content-Type: text/html; charset=utf-8\r\n"),
              Message("quinn@example.org", "",
                      "preamble\r\n--XyZ\r\nContent-Type: text/plain\r\n\r\nlists\r\n--XyZ\r\n"
                      "Content-Type: text/html\r\n\r\n<p>VERSION</p>\r\n--XyZ--\r\n",
                      multipart),
              "Return-Path: <>\r\n" + Message("rob@example.org", "", "VERSION\r\n"),
              Message("sam@example.org", "Out of office", "VERSION\r\n",
                      "Auto-Submitted: auto-replied\r\n"),
              Message("MAILER-DAEMON@example.net", "failure", "VERSION\r\n"),
              Message("tom@example.org", "", "VERSION\r\n", "Precedence: bulk\r\n"),
              Message("max@example.org", "", "HELP\r\nVERSION\r\n"),
              Message("uma@example.org", "", "hello there\r\n")},
             8);

    std::string kim = ReplyTo(files, "kim@example.org");
    EXPECT_TRUE(Has(kim,
                    "==> WHO alpha\r\nThe members of alpha:\r\n\r\nkim@example.org\r\n"
                    "max@example.org\r\n\r\n2 member(s).\r\n\r\n"))
        << kim;
    EXPECT_TRUE(Has(kim, "==> WHO beta\r\nThe member list of beta is not given out.\r\n\r\n"));
    EXPECT_TRUE(Has(kim, "==> WHICH\r\n\r\nThe lists you belong to:\r\n\r\n"));
    EXPECT_TRUE(Has(kim, "    beta (readonly)\r\n"));
    EXPECT_TRUE(Has(kim, "\r\n2 list(s).\r\n"));
    EXPECT_TRUE(Has(kim, "The lists on this server:\r\n\r\n"));
    EXPECT_TRUE(Has(kim, "\r\n4 list(s).\r\n"));
    EXPECT_TRUE(Has(kim,
                    "==> VERSION\r\nThis is the Vorna mailing list manager, version 2.3.\r\n"
                    "\r\n"));
    EXPECT_TRUE(Has(kim, "How to use the Vorna mailing list manager"));
    EXPECT_TRUE(Has(kim,
                    "==> HELPME now\r\nHELPME is not a command I know. Send HELP for a list "
                    "of commands.\r\n\r\n\r\n==> END\r\nEND: the rest of your message has "
                    "not been read.\r\n\r\n"));
    EXPECT_EQ(Count(kim, "==> LISTS"), 1);  // nothing after END is read
    EXPECT_FALSE(Has(kim, "zzquoted"));
    EXPECT_FALSE(Has(kim, "did not hold any command"));

    EXPECT_TRUE(Has(ReplyTo(files, "lou@example.org"),
                    "==> who alpha\r\nOnly members of this list may do that.\r\n"));
    // LANG first: the list named later does not change the language back.
    std::string nina = ReplyTo(files, "nina@example.org");
    EXPECT_TRUE(Has(nina, "Subject: Ihre Befehle an die Mailinglisten\r\n")) << nina;
    EXPECT_TRUE(Has(nina,
                    "==> LANG de\r\n\r\n==> WHO alpha\r\nDas duerfen nur Mitglieder "
                    "dieser Liste.\r\n"));
    // A command in the Subject: the body is read only while its lines are commands.
    std::string otto = ReplyTo(files, "otto@example.org");
    EXPECT_TRUE(Has(otto, "==> WHICH\r\n")) << otto;
    EXPECT_TRUE(Has(otto, "==> VERSION\r\n"));
    EXPECT_FALSE(Has(otto, "thanks"));
    EXPECT_FALSE(Has(otto, "==> LISTS"));
    // Not plain text: the notice, and the commands are still read (from the first part).
    std::string paul = ReplyTo(files, "paul@example.org");
    EXPECT_TRUE(Has(paul, "Your message came as text/html, not as plain text.")) << paul;
    EXPECT_TRUE(Has(paul, "==> VERSION\r\nThis is the Vorna"));
    std::string quinn = ReplyTo(files, "quinn@example.org");
    EXPECT_TRUE(Has(quinn, "Your message came as multipart/alternative")) << quinn;
    EXPECT_TRUE(Has(quinn, "==> lists\r\n\r\nThe lists on this server:"));
    EXPECT_FALSE(Has(quinn, "VERSION"));
    // Two German lists and one English: German, and the help file in German.
    std::string max = ReplyTo(files, "max@example.org");
    EXPECT_TRUE(Has(max, "So benutzen Sie den Mailinglisten-Verwalter Vorna")) << max;
    EXPECT_TRUE(Has(max, "Dies ist der Mailinglisten-Verwalter Vorna, Version 2.3."));
    // ReplyToErrors on: a message without any command is answered.
    std::string uma = ReplyTo(files, "uma@example.org");
    EXPECT_TRUE(Has(uma, "==> hello there\r\nhello is not a command I know.")) << uma;
    EXPECT_TRUE(Has(uma, "Your message did not hold any command I could carry out."));

    // ReplyToErrors off: the same message goes unanswered; a command is still answered.
    {
        ConfigHandle store = ConfigOpen(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(store);
        ASSERT_TRUE(ConfigWriteVar(store, "$SYS", "ReplyToErrors", false));
        ASSERT_TRUE(ConfigClose(store));
    }
    ASSERT_EQ(test::RunProgram({test::BuiltProgram("vornactl"), "post", "updated"},
                               {{"VORNA_EVENTS", events_}}),
              std::optional<int>(0));
    ASSERT_TRUE(WaitForText(dir_ / "daemon.out", "Settings loaded from VORNA.TNI", 10s));
    for (int i = 0; i < 200 && Count(Output(), "Settings loaded from VORNA.TNI") < 2; ++i)
        std::this_thread::sleep_for(20ms);
    files = Send({Message("vic@example.org", "", "hello there\r\n"),
                  Message("wes@example.org", "", "VERSION\r\n")},
                 1);
    EXPECT_TRUE(Has(ReplyTo(files, "wes@example.org"), "version 2.3"));
    StopDaemon();
    std::string log = Log();
    EXPECT_TRUE(Has(log, "Mail from vic@example.org ignored")) << log;
    EXPECT_TRUE(Has(log,
                    "Command mail from sam@example.org not answered: it is automatic mail "
                    "(Auto-Submitted: auto-replied)"));
    EXPECT_TRUE(Has(log,
                    "Command mail from tom@example.org not answered: it is automatic mail "
                    "(Precedence: bulk)"));
    EXPECT_TRUE(Has(log, "(sender MAILER-DAEMON@example.net)"));
    EXPECT_FALSE(Has(log, "rob@example.org"));  // an empty Return-Path: dropped without a word
}

TEST_F(CommandMail, AHugeCommandMessageGetsABoundedReply) {
    StartDaemon();
    std::string body;
    for (int i = 0; i < 100000; ++i) body += "junk line " + std::to_string(i) + "\r\n";
    std::string reply = Ask(*this, "zoe@example.org", body);
    EXPECT_EQ(Count(reply, "==> junk line"), 99);  // the Subject counts as the first line
    EXPECT_TRUE(Has(reply, "Only the first 100 command lines of a message are read")) << reply;
    EXPECT_LT(reply.size(), 20000u);
    // The daemon goes on with the next message.
    EXPECT_TRUE(Has(Ask(*this, "zoe@example.org", "VERSION\r\n"), "version 2.3"));
    StopDaemon();
}

// The daemon's clock set by libfaketime; monotonic time stays real, so its waits do too.
std::map<std::string, std::string> FakeClock(const std::string& when) {
    const char* library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    EXPECT_TRUE(test::Exists(library)) << "faketime is installed by scripts/setup.sh";
    // A sanitizer build wants its runtime first; the preloaded clock comes before it.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    return {{"LD_PRELOAD", library},
            {"FAKETIME", "@" + when},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"ASAN_OPTIONS", asanOptions}};
}

TEST_F(CommandMail, RequestsExpireAfterConfTimeHours) {
    Flag("conf", "RequireConfirmation", true);
    ASSERT_TRUE(ConfigWriteVar(store_, "conf", "ConfTime", uint32_t{24}));
    StartDaemonWith(FakeClock("2030-01-01 12:00:00"));
    std::vector<ForwardFile> files = Send({Message("ida@example.org", "", "SUBSCRIBE conf\r\n"),
                                           Message("jon@example.org", "", "SUBSCRIBE conf\r\n")},
                                          4);
    std::string ida = CodeFor(files, "ida@example.org", "confirm subscribe conf");
    std::string jon = CodeFor(files, "jon@example.org", "confirm subscribe conf");

    // 24 hours on, a request is still accepted; from the 25th hour on it is gone.
    RestartDaemon(FakeClock("2030-01-02 12:00:00"));
    std::string reply = Ask(*this, "ida@example.org", "confirm subscribe conf " + ida + "\r\n");
    EXPECT_TRUE(Has(reply, "Thank you: your confirmation has been received")) << reply;
    RestartDaemon(FakeClock("2030-01-02 13:00:00"));
    reply = Ask(*this, "jon@example.org", "confirm subscribe conf " + jon + "\r\n");
    EXPECT_TRUE(Has(reply, "That confirmation code is not (or no longer) waiting here.")) << reply;
    StopDaemon();
    EXPECT_EQ(Addresses(StoredMembers("conf")), std::vector<std::string>{"ida@example.org"});
    EXPECT_FALSE(test::Exists(dir_ / "Pending.conf.txt"));  // nothing left pending
}

TEST_F(CommandMail, AChangeTheStoreCannotTakeIsReportedAndNotMade) {
    Members("open", "Members", {{"kim@example.org", kOrdinaryMember}});
    StartDaemon();
    {
        // Root writes read-only files; the writer lock held here keeps the daemon out as well.
        ConfigHandle held = ConfigOpen(dir_ / "VORNA.TNI", true);
        ASSERT_TRUE(held);
        ASSERT_EQ(chmod((dir_ / "VORNA.TNI").c_str(), 0444), 0);
        std::string reply = Ask(*this, "pat@example.org", "SUBSCRIBE open\r\nWHICH\r\n");
        EXPECT_EQ(Count(reply, "The change could not be saved, so it has not been made."), 1)
            << reply;
        EXPECT_TRUE(Has(reply, "The lists you belong to:\r\n\r\n\r\n0 list(s).")) << reply;
        reply = Ask(*this, "kim@example.org", "UNSUBSCRIBE open\r\n");
        EXPECT_EQ(Count(reply, "The change could not be saved, so it has not been made."), 1)
            << reply;
        ASSERT_EQ(chmod((dir_ / "VORNA.TNI").c_str(), 0600), 0);
        ASSERT_TRUE(ConfigClose(held));
    }
    RestartDaemon();
    std::string reply = Ask(*this, "pat@example.org", "WHICH\r\n");
    EXPECT_TRUE(Has(reply, "0 list(s).")) << reply;
    StopDaemon();
    EXPECT_EQ(Addresses(StoredMembers("open")), std::vector<std::string>{"kim@example.org"});
    EXPECT_TRUE(
        Has(Log(), "The member change for pat@example.org was not saved, so it was not made"))
        << Log();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// INDEX lists a list's archive files and GET sends one, to members only; a name that would
// leave the list's archive directory is answered as no such file.
TEST_F(CommandMail, IndexAndGetServeTheArchiveToMembersOnly) {
    Members("arc", "Members", {{"ann@example.org", kOrdinaryMember}});
    Flag("arc", "ArcEnabled", true);
    std::filesystem::create_directories(dir_ / "archives/arc");
    test::WriteFile(dir_ / "archives/arc/20261208.arc",
                    "From: ann@example.org\r\n\r\nold post\r\n");
    StartDaemon();
    std::string index = Ask(*this, "ann@example.org", "INDEX arc\r\n");
    EXPECT_TRUE(Has(index, "20261208.arc")) << index;
    std::string got = Ask(*this, "ann@example.org", "GET arc 20261208.arc\r\n");
    EXPECT_TRUE(Has(got, "old post")) << got;
    for (const char* name : {"../../VORNA.TNI", "/etc/passwd", "..\\..\\VORNA.TNI", "C:x"}) {
        std::string refused =
            Ask(*this, "ann@example.org", std::string("GET arc ") + name + "\r\n");
        EXPECT_FALSE(Has(refused, "MailRoot")) << name << refused;
        EXPECT_FALSE(Has(refused, "root:")) << name;
    }
    std::string stranger = Ask(*this, "eve@example.org", "GET arc 20261208.arc\r\n");
    EXPECT_FALSE(Has(stranger, "old post")) << stranger;
    // The copy of an archive declares the charset of the posts it holds (an ASCII one may
    // keep the replies' own).
    EXPECT_TRUE(Has(got, "\r\nContent-type: text/plain; charset=iso-8859-1\r\n")) << got;
    test::WriteFile(dir_ / "archives/arc/20261201.arc",
                    "From: ann@example.org\r\n\r\nGr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac\r\n");
    test::WriteFile(dir_ / "archives/arc/20261124.arc",
                    "From: ann@example.org\r\n\r\nGr\xfc\xdf\x65\r\n");
    for (auto [name, charset] :
         {std::pair{"20261201.arc", "utf-8"}, std::pair{"20261124.arc", "iso-8859-1"}}) {
        got = Ask(*this, "ann@example.org", std::string("GET arc ") + name + "\r\n");
        EXPECT_TRUE(
            Has(got, std::string("\r\nContent-type: text/plain; charset=") + charset + "\r\n"))
            << name << "\n"
            << got;
        EXPECT_TRUE(Has(got, "From: ann@example.org\r\n\r\nGr")) << got;
    }
    StopDaemon();
}

}  // namespace
}  // namespace vorna
