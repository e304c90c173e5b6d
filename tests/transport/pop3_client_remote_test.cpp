// The POP3 client against a real Dovecot on 127.0.0.1: empty mailboxes, messages fetched
// and deleted in order, a refused password, and messages stored exactly as they were
// placed (dots and long lines included).
#include <gtest/gtest.h>

#include "support/dovecot_server.h"
#include "transport/pop3_client.h"
#include "transport/pop3_fixture.h"

namespace vorna {
namespace {

using test::DovecotServer;
using test::ReadFile;

// Maildir files hold LF line ends; the POP3 dialogue and the stored copy CR LF.
std::string WithCrLf(const std::string& text) {
    // Puts a CR before every LF and copies every other character as it is, so "a\nb\n" becomes
    // "a\r\nb\r\n", the form in which the client stores a message.
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// One Dovecot serves the whole suite, and each test uses its own user with the password "pw-" plus
// the name, so messages placed for one test never show up in another test's mailbox.
class Pop3RemoteTest : public test::Pop3Fixture {
  protected:
    static void SetUpTestSuite() {
        server_ = new DovecotServer;
        for (const char* user : {"empty", "three", "guarded", "dots"})
            server_->AddUser(user, std::string("pw-") + user);
        std::string error;
        // A failed start does not stop the suite here. The error is kept, and SetUp fails every
        // test with it, so each test reports why instead of running against no server.
        if (!server_->Start(&error)) startError_ = error;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        Pop3Fixture::SetUp();
        ASSERT_TRUE(startError_.empty()) << startError_;
    }
    void TearDown() override {
        // Both logs are added to the report only on failure, the client's from the fixture and
        // Dovecot's, so a broken dialogue can be read from both ends.
        if (HasFailure())
            ADD_FAILURE() << "client log:\n" << LogText() << "server log:\n" << server_->LogText();
        Pop3Fixture::TearDown();
    }
    // Gives a new mailbox for the suite's server with the login already set. The fixture's
    // Settings supplies the address literal, the work directory and the "poptest " log identity.
    std::unique_ptr<POPMailbox> Mailbox(const std::string& user, const std::string& password) {
        auto mailbox = NewPOPMailbox(Settings(server_->Port()));
        SetPOPLogin(*mailbox, user, password);
        return mailbox;
    }

    static DovecotServer* server_;
    static std::string startError_;
};

DovecotServer* Pop3RemoteTest::server_ = nullptr;
std::string Pop3RemoteTest::startError_;

TEST_F(Pop3RemoteTest, EmptyMailboxGivesNothingAndLogsNothing) {
    auto mailbox = Mailbox("empty", "pw-empty");
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_EQ(file, "");
    EXPECT_FALSE(mailbox->Connected());
    // The fixture gives the client the log identity "poptest ", so the absence of that text means
    // the client wrote no line of its own for an empty mailbox.
    EXPECT_EQ(LogText().find("poptest"), std::string::npos);
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(Pop3RemoteTest, MessagesAreFetchedAndDeletedInOrder) {
    const std::vector<std::string> messages = {
        "From: a@example.org\nSubject: one\n\nbody one\n",
        "From: b@example.org\nSubject: two\n\nbody two\n",
        "From: c@example.org\nSubject: three\n\nbody three\n"};
    for (const std::string& m : messages) ASSERT_TRUE(server_->PlaceMessage("three", m));

    auto mailbox = Mailbox("three", "pw-three");
    for (size_t i = 0; i < messages.size(); ++i) {
        std::string file;
        ASSERT_TRUE(FetchNextMessage(*mailbox, file)) << LogText();
        EXPECT_EQ(ReadFile(file), WithCrLf(messages[i]));
        // The count from the login stays 3 after each deletion, so a deletion does not lower it
        // within the session.
        EXPECT_EQ(mailbox->MessageCount(), 3u);
        ASSERT_TRUE(DeleteFetchedMessage(*mailbox)) << LogText();
    }
    // QUIT went after the third deletion: the server has committed them.
    EXPECT_FALSE(mailbox->Connected());
    EXPECT_EQ(server_->MessageCount("three"), 0u);

    // The next fetch logs in again and sees what has arrived since.
    ASSERT_TRUE(server_->PlaceMessage("three", "Subject: four\n\nlater\n"));
    std::string file;
    ASSERT_TRUE(FetchNextMessage(*mailbox, file));
    EXPECT_EQ(ReadFile(file), WithCrLf("Subject: four\n\nlater\n"));
    DisposePOPMailbox(mailbox);
    EXPECT_EQ(server_->MessageCount("three"), 1u);  // not deleted: it stays
    EXPECT_EQ(LogText().find("poptest"), std::string::npos);
}

TEST_F(Pop3RemoteTest, WrongPasswordLogsTheRefusal) {
    ASSERT_TRUE(server_->PlaceMessage("guarded", "Subject: kept\n\nx\n"));
    auto mailbox = Mailbox("guarded", "wrong");
    std::string file;
    EXPECT_FALSE(FetchNextMessage(*mailbox, file));
    EXPECT_FALSE(mailbox->Connected());
    std::string log = LogText();
    EXPECT_NE(log.find("The POP3 server refused the password"), std::string::npos) << log;
    EXPECT_NE(log.find("-ERR [AUTH] Authentication failed."), std::string::npos) << log;
    // The refused password "wrong" must not appear anywhere in the log, not even inside the logged
    // refusal.
    EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
    // The refused login changed nothing on the server: the placed message is still there.
    EXPECT_EQ(server_->MessageCount("guarded"), 1u);
}

TEST_F(Pop3RemoteTest, MessageIsStoredAsPlaced) {
    std::string longLine(6000, 'w');
    // On the wire a line that starts with a dot, and a line that is only a dot, get an extra dot.
    // If the client kept that dot, or took the lone "." for the end of the message, the stored
    // copy would differ from the placed one. The 6000-character line checks that a long line
    // arrives whole.
    const std::string message =
        "Subject: dots\n\n.one dot\n..two dots\n.\nnot the end\n" + longLine + "\n.\n";
    ASSERT_TRUE(server_->PlaceMessage("dots", message));
    auto mailbox = Mailbox("dots", "pw-dots");
    std::string file;
    ASSERT_TRUE(FetchNextMessage(*mailbox, file)) << LogText();
    EXPECT_EQ(ReadFile(file), WithCrLf(message));
    ASSERT_TRUE(DeleteFetchedMessage(*mailbox));
    // The only message was deleted, which ended the session with QUIT, and the server's count
    // shows that the deletion was committed.
    EXPECT_FALSE(mailbox->Connected());
    EXPECT_EQ(server_->MessageCount("dots"), 0u);
}

}  // namespace
}  // namespace vorna
