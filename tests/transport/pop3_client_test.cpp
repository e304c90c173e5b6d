// The POP3 client against scripted peers on 127.0.0.1, for what a real server will not
// do on request: refusing a deletion, an endless line, silence, a connection that breaks
// in the middle of a message. Also the server check and the login rules.
#include "transport/pop3_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "transport/pop3_fixture.h"
#include "transport/transport_settings.h"

namespace vorna {
namespace {

using test::LoopbackListener;
using test::PeerConnection;
using test::Pop3Fixture;
using test::ReadFile;
using Action = std::function<void(PeerConnection&)>;

// The text is captured by value, so the action can run in the server thread after the caller's
// string is gone. The text is sent exactly as given, with no line end added.
Action Reply(std::string text) {
    return [text](PeerConnection& peer) { peer.Send(text); };
}

// Sends a message as a server does: with its dot-stuffing and the ending ".".
Action Message(const std::string& stuffedLines) {
    // The caller passes lines that are already dot-stuffed and end in CR LF. For example,
    // "first\r\n" goes out as "+OK message follows\r\nfirst\r\n.\r\n".
    return Reply("+OK message follows\r\n" + stuffedLines + ".\r\n");
}

// A Step is one expected client line together with the scripted server's reaction to it.
struct Step {
    std::string command;  // the line the client must send
    Action action;
};

// Every script starts with this login, user "list" and password "secret", which is the login the
// tests give the client.
const std::vector<Step> kLogin = {{"USER list", Reply("+OK\r\n")},
                                  {"PASS secret", Reply("+OK Logged in.\r\n")}};

// One connection's dialogue, played in a thread: the greeting, then each step when its
// command arrives. Every line the client sent is recorded, also after the script.
class ScriptedServer {
  public:
    // The thread starts in the initializer list. thread_ is declared after listener_ and
    // received_, so both are already constructed when Run begins to use them.
    ScriptedServer(Action greeting, std::vector<Step> steps)
        : thread_([this, greeting, steps] { Run(greeting, steps); }) {}
    // Joining here keeps the thread from outliving the members it writes. A std::thread that is
    // still joinable would also end the program when destroyed.
    ~ScriptedServer() { Join(); }
    uint16_t Port() const { return listener_.Port(); }
    // Joining first means the returned lines are complete and no longer written. The call blocks
    // until the peer closes or the final read wait runs out.
    const std::vector<std::string>& Received() {
        Join();
        return received_;
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    // Run accepts one connection, sends the greeting, and then reads one client line per step. It
    // records the line and stops at the first mismatch without answering, so a client that sends
    // anything off-script gets no reply.
    void Run(const Action& greeting, const std::vector<Step>& steps) {
        PeerConnection peer = listener_.Accept();
        if (!peer.IsOpen()) return;
        greeting(peer);
        std::string line;
        for (const Step& step : steps) {
            if (!peer.ReadLine(line)) return;
            received_.push_back(line);
            // The line that does not match is still recorded, so Received shows what the client
            // sent instead of the expected command.
            if (line != step.command) return;
            step.action(peer);
        }
        // After the script, the loop keeps reading until the client closes or a read wait of 3000
        // passes. It answers QUIT with "+OK bye", so a client that ends the session always sees it
        // confirmed.
        while (peer.IsOpen() && peer.ReadLine(line, 3000)) {
            received_.push_back(line);
            if (line == "QUIT") peer.Send("+OK bye\r\n");
        }
    }

    LoopbackListener listener_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// Puts the shared USER and PASS steps in front of the test's own steps.
std::vector<Step> Script(std::vector<Step> afterLogin) {
    std::vector<Step> steps = kLogin;
    steps.insert(steps.end(), afterLogin.begin(), afterLogin.end());
    return steps;
}

class Pop3ClientTest : public Pop3Fixture {};

// Any command other than the scripted one ends the script, so the dialogue itself proves that the
// client asks RETR 1 again after its DELE 1 was refused.
TEST_F(Pop3ClientTest, RefusedDeletionFetchesTheSameMessageAgain) {
    ScriptedServer server(Reply("+OK ready\r\n"),
                          Script({{"STAT", Reply("+OK 2 40\r\n")},
                                  {"RETR 1", Message("first\r\n")},
                                  {"DELE 1", Reply("-ERR message is locked\r\n")},
                                  {"RETR 1", Message("first\r\n")},
                                  {"DELE 1", Reply("+OK\r\n")},
                                  {"RETR 2", Message("second\r\n")},
                                  {"DELE 2", Reply("+OK\r\n")}}));
    auto mailbox = NewPOPMailbox(Settings(server.Port()));
    SetPOPLogin(*mailbox, "list", "secret");

    std::string file;
    ASSERT_TRUE(FetchNextMessage(*mailbox, file));
    EXPECT_EQ(ReadFile(file), "first\r\n");
    EXPECT_FALSE(DeleteFetchedMessage(*mailbox));
    // After the refusal the client's current message is still 1, and the next fetch retrieves that
    // same message.
    EXPECT_EQ(mailbox->CurrentMessage(), 1u);
    std::string again;
    ASSERT_TRUE(FetchNextMessage(*mailbox, again));
    EXPECT_EQ(ReadFile(again), "first\r\n");
    EXPECT_TRUE(DeleteFetchedMessage(*mailbox));
    ASSERT_TRUE(FetchNextMessage(*mailbox, file));
    EXPECT_EQ(ReadFile(file), "second\r\n");
    EXPECT_TRUE(DeleteFetchedMessage(*mailbox));
    // STAT announced 2 messages, so deleting the second one ends the session by itself, and the
    // server's last received line is QUIT.
    EXPECT_FALSE(mailbox->Connected());

    EXPECT_EQ(server.Received().back(), "QUIT");
    std::string log = LogText();
    EXPECT_NE(log.find("Could not delete message."), std::string::npos) << log;
    EXPECT_NE(log.find("-ERR message is locked"), std::string::npos) << log;
}

// Only a confirmed QUIT commits the deletions (RFC 1939's UPDATE state): the caller must
// know whether the messages it deleted may come again.
struct QuitCase {
    // name becomes the test name. quitReply is what the scripted server does on QUIT, and
    // committed is what EndSession must return.
    const char* name;
    Action quitReply;
    bool committed;
};
// Lets googletest print the parameter by its name instead of its raw bytes.
void PrintTo(const QuitCase& c, std::ostream* os) {
    *os << c.name;
}

class Pop3EndSession : public Pop3Fixture, public ::testing::WithParamInterface<QuitCase> {};

// STAT says 2 while only one message is fetched and deleted, so the session stays open until
// EndSession sends QUIT. QUIT is the last scripted step, so its reply comes from the parameter and
// not from the script's default "+OK bye".
TEST_P(Pop3EndSession, TellsWhetherTheServerConfirmedTheQuit) {
    ScriptedServer server(Reply("+OK ready\r\n"), Script({{"STAT", Reply("+OK 2 40\r\n")},
                                                          {"RETR 1", Message("first\r\n")},
                                                          {"DELE 1", Reply("+OK\r\n")},
                                                          {"QUIT", GetParam().quitReply}}));
    POPMailbox mailbox(Settings(server.Port()));
    mailbox.SetLogin("list", "secret");
    // FetchNext returns an empty result when nothing was fetched, as the full-disk test below
    // shows, so a non-empty result here means message 1 was fetched.
    EXPECT_FALSE(mailbox.FetchNext().empty());
    ASSERT_TRUE(mailbox.DeleteFetched());
    EXPECT_TRUE(mailbox.Connected()) << "a second message waits";
    EXPECT_EQ(mailbox.EndSession(), GetParam().committed);
    EXPECT_FALSE(mailbox.Connected());
    EXPECT_EQ(server.Received().back(), "QUIT");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Pop3EndSession,
    ::testing::Values(
        QuitCase{"Confirmed", Reply("+OK bye\r\n"), true},
        QuitCase{"Refused", Reply("-ERR some deleted messages not removed\r\n"), false},
        QuitCase{"ConnectionDropped", [](PeerConnection& peer) { peer.Close(); }, false}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

TEST_F(Pop3ClientTest, AMessageThatCannotBeStoredStaysOnTheServerAndTheLogSaysWhy) {
    ScriptedServer server(Reply("+OK ready\r\n"), Script({{"STAT", Reply("+OK 1 40\r\n")},
                                                          {"RETR 1", Message("first\r\n")}}));
    POPClientSettings settings = Settings(server.Port());
    // Every write fails as on a full disk.
    settings.makeWorkFile = [this](std::string_view, std::string_view, std::string& path) {
        path = WorkDirectory() + "/never-made.part";
        return FileOpenAppend("/dev/full");
    };
    POPMailbox mailbox(std::move(settings));
    mailbox.SetLogin("list", "secret");
    EXPECT_TRUE(mailbox.FetchNext().empty());
    // EndSession reports true because the scripted server confirms QUIT after the script, even
    // though nothing was stored.
    EXPECT_TRUE(mailbox.EndSession());
    // The exact list shows that no DELE was sent for the message that could not be stored.
    EXPECT_EQ(server.Received(),
              (std::vector<std::string>{"USER list", "PASS secret", "STAT", "RETR 1", "QUIT"}));
    std::string log = LogText();
    EXPECT_NE(log.find("never-made.part: No space left on device; the message stays on the POP3 "
                       "server"),
              std::string::npos)
        << log;
}

// An -ERR on RETR ends neither the session nor the message. The connection stays open, the current
// message stays 1 and no work file is created.
TEST_F(Pop3ClientTest, RefusedRetrievalKeepsTheConnectionAndTheMessage) {
    ScriptedServer server(Reply("+OK ready\r\n"),
                          Script({{"STAT", Reply("+OK 1 40\r\n")},
                                  {"RETR 1", Reply("-ERR cannot read message\r\n")}}));
    auto mailbox = NewPOPMailbox(Settings(server.Port()));
    SetPOPLogin(*mailbox, "list", "secret");
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_TRUE(mailbox->Connected());
    EXPECT_EQ(mailbox->CurrentMessage(), 1u);
    EXPECT_TRUE(WorkFiles().empty());
    // Disposing of the still-open mailbox sends QUIT, which the expected list below shows.
    DisposePOPMailbox(mailbox);
    EXPECT_EQ(server.Received(),
              (std::vector<std::string>{"USER list", "PASS secret", "STAT", "RETR 1", "QUIT"}));
}

TEST_F(Pop3ClientTest, EndlessLineIsNotHandedOverNorDeleted) {
    // After one header line the peer sends 64 KiB blocks with no line end until Send fails, that
    // is, until the client has closed the connection.
    Action flood = [](PeerConnection& peer) {
        peer.Send("+OK message follows\r\nSubject: x\r\n");
        std::string block(65536, 'x');
        while (peer.Send(block)) {
        }
    };
    ScriptedServer server(Reply("+OK ready\r\n"),
                          Script({{"STAT", Reply("+OK 1 99\r\n")}, {"RETR 1", flood}}));
    auto mailbox = NewPOPMailbox(Settings(server.Port()));
    SetPOPLogin(*mailbox, "list", "secret");
    // The file name starts out non-empty to prove that a failed fetch clears it.
    std::string file = "unchanged";
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_EQ(file, "");
    EXPECT_FALSE(mailbox->Connected());
    EXPECT_TRUE(WorkFiles().empty());
    DisposePOPMailbox(mailbox);
    // rfind with position 0 tests for a prefix, so this checks that no received line starts with
    // DELE.
    for (const std::string& line : server.Received()) EXPECT_NE(line.rfind("DELE", 0), 0u);
    EXPECT_NE(LogText().find("not received whole (line too long)"), std::string::npos);
}

TEST_F(Pop3ClientTest, BrokenConnectionInTheMiddleOfAMessageHandsNothingOver) {
    // The message is cut off in the middle of a line, with no closing ".", and then the connection
    // is closed.
    Action half = [](PeerConnection& peer) {
        peer.Send("+OK message follows\r\nSubject: cut\r\n\r\nfirst half");
        peer.Close();
    };
    ScriptedServer server(Reply("+OK ready\r\n"),
                          Script({{"STAT", Reply("+OK 1 99\r\n")}, {"RETR 1", half}}));
    auto mailbox = NewPOPMailbox(Settings(server.Port()));
    SetPOPLogin(*mailbox, "list", "secret");
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_TRUE(WorkFiles().empty());
    EXPECT_FALSE(mailbox->Connected());
    EXPECT_NE(LogText().find("not received whole (connection closed)"), std::string::npos);
}

TEST_F(Pop3ClientTest, SilentServerEndsAtTheTimeOut) {
    // With a greeting that sends nothing and no steps, the peer accepts and stays silent. The
    // client must give up after the 1-second time-out, and the 10-second bound leaves room for a
    // slow machine while still catching an endless wait.
    ScriptedServer server([](PeerConnection&) {}, {});
    POPClientSettings settings = Settings(server.Port());
    settings.timeoutSeconds = 1;
    auto mailbox = NewPOPMailbox(std::move(settings));
    SetPOPLogin(*mailbox, "list", "secret");
    auto start = std::chrono::steady_clock::now();
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(mailbox->Connected());
    std::string log = LogText();
    EXPECT_NE(log.find("The POP3 server did not greet properly"), std::string::npos) << log;
    EXPECT_NE(log.find("No reply from the POP3 server (time-out)"), std::string::npos) << log;
}

TEST_F(Pop3ClientTest, LongLinesAreStoredWholeAndDotsUnstuffed) {
    // The two dots stand inside the line, where no dot is removed, so the stored line must equal
    // the sent one. Only leading dots lose one dot: "..leading dot" becomes ".leading dot" and
    // "..." becomes "..".
    std::string longLine(10000, 'l');
    longLine[4095] = '.';
    longLine[4096] = '.';
    ScriptedServer server(
        Reply("+OK ready\r\n"),
        Script({{"STAT", Reply("+OK 1 99\r\n")},
                {"RETR 1", Message("..leading dot\r\n...\r\n" + longLine + "\r\nlast\r\n")}}));
    auto mailbox = NewPOPMailbox(Settings(server.Port()));
    SetPOPLogin(*mailbox, "list", "secret");
    std::string file;
    ASSERT_TRUE(FetchNextMessage(*mailbox, file));
    EXPECT_EQ(ReadFile(file), ".leading dot\r\n..\r\n" + longLine + "\r\nlast\r\n");
    // The returned file name ends in ".tmp".
    EXPECT_EQ(file.substr(file.size() - 4), ".tmp");
}

TEST_F(Pop3ClientTest, DialogueIsLoggedWithoutThePassword) {
    ScriptedServer server(Reply("+OK ready\r\n"), Script({{"STAT", Reply("+OK 0 0\r\n")}}));
    POPClientSettings settings = Settings(server.Port());
    // With logDetail 3 the dialogue is logged line by line, client lines after "> " and server
    // lines after "< ". The PASS argument is replaced by kPOPPasswordMark.
    settings.logDetail = 3;
    auto mailbox = NewPOPMailbox(std::move(settings));
    SetPOPLogin(*mailbox, "list", "secret");
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_EQ(server.Received().back(), "QUIT");
    std::string log = LogText();
    EXPECT_NE(log.find("> USER list"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("> PASS ") + kPOPPasswordMark), std::string::npos) << log;
    EXPECT_NE(log.find("< +OK 0 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// No login is set, so the fetch fails before connecting, and the listener sees no connection
// within its wait of 200.
TEST_F(Pop3ClientTest, MailboxWithoutLoginDoesNotConnect) {
    LoopbackListener listener;
    auto mailbox = NewPOPMailbox(Settings(listener.Port()));
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_FALSE(listener.Accept(200).IsOpen());
    EXPECT_NE(LogText().find("no login: not logged in"), std::string::npos);
}

TEST_F(Pop3ClientTest, LoginWithALineBreakIsNotSent) {
    LoopbackListener listener;
    auto mailbox = NewPOPMailbox(Settings(listener.Port()));
    // A password holding CR LF would put a second line, "DELE 1", into the dialogue. The client
    // rejects the login before it even connects.
    SetPOPLogin(*mailbox, "list", "secret\r\nDELE 1");
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_FALSE(listener.Accept(200).IsOpen());
}

// The lookup answers with the loopback address only on the first call and with an empty address
// after that. The second fetch fails only because the name is looked up again and not taken from
// the first answer.
TEST_F(Pop3ClientTest, HostNameIsLookedUpAtEveryLogin) {
    ScriptedServer server(Reply("+OK ready\r\n"), Script({{"STAT", Reply("+OK 0 0\r\n")}}));
    POPClientSettings settings = Settings(server.Port(), "pop.example.test");
    EXPECT_FALSE(settings.server.literal);
    std::vector<std::string> asked;
    settings.lookUpHost = [&asked](std::string_view name) {
        asked.emplace_back(name);
        return asked.size() == 1 ? IpAddress::V4(LoopbackListener::Address()) : IpAddress{};
    };
    auto mailbox = NewPOPMailbox(std::move(settings));
    SetPOPLogin(*mailbox, "list", "secret");
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));  // empty mailbox
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));  // the name no longer resolves
    EXPECT_EQ(asked, (std::vector<std::string>{"pop.example.test", "pop.example.test"}));
    std::string log = LogText();
    EXPECT_NE(log.find("Could not connect to the POP3 server"), std::string::npos) << log;
    EXPECT_NE(log.find("no address for pop.example.test"), std::string::npos) << log;
}

// Without lookUpHost, "localhost" goes to the system resolver, and the QUIT seen by the scripted
// server proves that the client reached it.
TEST_F(Pop3ClientTest, HostNameGoesToTheSystemResolverByDefault) {
    ScriptedServer server(Reply("+OK ready\r\n"), Script({{"STAT", Reply("+OK 0 0\r\n")}}));
    auto mailbox = NewPOPMailbox(Settings(server.Port(), "localhost"));
    SetPOPLogin(*mailbox, "list", "secret");
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_EQ(server.Received().back(), "QUIT");
}

struct ServerCase {
    const char* name;
    std::string server;
    // The port is wider than 16 bits so that the out-of-range case of 70000 can be given.
    uint32_t port;
    bool usable;
    bool literal;
    const char* address;  // nullptr: none
};

void PrintTo(const ServerCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerCheckTest : public ::testing::TestWithParam<ServerCase> {};

// SetPOPServer keeps the given name whether or not it is usable. For a usable server it also fills
// in the port, whether the name is an address literal, and the address, which stays empty for a
// host name. An unusable one gives kNoPOPServerExitCode and a console text.
TEST_P(ServerCheckTest, UsableOrStop) {
    const ServerCase& c = GetParam();
    SetLanguageDirectory(std::string(VORNA_SOURCE_DIR) + "/data");
    POPServer server;
    POPServerCheck check =
        SetPOPServer(server, c.server, c.port, OpenLanguage(kLanguageStem, "EN"));
    EXPECT_EQ(check.usable, c.usable);
    EXPECT_EQ(server.name, c.server);
    if (c.usable) {
        EXPECT_EQ(check.exitCode, 0);
        EXPECT_EQ(server.port, c.port);
        EXPECT_EQ(server.literal, c.literal);
        EXPECT_EQ(server.address, c.address ? LiteralAddress(c.address) : IpAddress{});
    } else {
        EXPECT_EQ(check.exitCode, kNoPOPServerExitCode);
        EXPECT_NE(check.consoleText.find("POP3 server address is missing"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ServerCheckTest,
    ::testing::Values(ServerCase{"BracketedLiteral", "[127.0.0.1]", 110, true, true, "127.0.0.1"},
                      ServerCase{"BareLiteral", "10.1.2.3", 1110, true, true, "10.1.2.3"},
                      ServerCase{"IPv6Literal", "[IPv6:::1]", 110, true, true, "::1"},
                      ServerCase{"HostName", "pop.example.org", 110, true, false, nullptr},
                      ServerCase{"Empty", "", 110, false, false, nullptr},
                      ServerCase{"LiteralOutOfRange", "[300.1.1.1]", 110, false, true, nullptr},
                      ServerCase{"LiteralOfFiveGroups", "1.2.3.4.5", 110, false, true, nullptr},
                      ServerCase{"PortOutOfRange", "[127.0.0.1]", 70000, false, true, nullptr}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

TEST(POPServerSetting, TheLoadedSettingTellsTheCallerToStop) {
    GlobalSettings settings;
    settings.popServer = "[127.0.0.1]";
    settings.popPort = 1110;
    POPServer server;
    POPServerCheck check = CheckPOPServer(settings, server);
    EXPECT_TRUE(check.usable);
    EXPECT_TRUE(server.literal);
    EXPECT_EQ(server.port, 1110);
    EditSettings([](GlobalSettings& s) { s.popServer = "[127.0.0.2]"; });
    EXPECT_EQ(CurrentPOPServer().name, "[127.0.0.2]");  // always the newest settings
    EditSettings([](GlobalSettings& s) { s.popServer = "[127.0.0.1]"; });
    // An empty server name in the settings makes the check fail with the stop exit code and a
    // console text.
    settings.popServer = "";
    check = CheckPOPServer(settings, server);
    EXPECT_FALSE(check.usable);
    EXPECT_EQ(check.exitCode, kNoPOPServerExitCode);
    EXPECT_FALSE(check.consoleText.empty());
}

}  // namespace
}  // namespace vorna
