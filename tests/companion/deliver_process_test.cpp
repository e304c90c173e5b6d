// vorna-companion deliver, run as the MTA runs it: the message on standard input, the exit
// code of sysexits.h, the stored "*.MSG" file and the RECEIVED event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <ostream>

#include "platform/files.h"
#include "platform/named_event.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using test::TempDir;

// The store holds one list section, Friends, whose account is "friends"; the administrator account
// is vorna-admin, and messages above 20000 bytes are refused. No account directory exists under
// MailRoot until a delivery makes it.
constexpr const char* kStore =
    "[$SYS]\n"
    "   LocalPilcor=(1) 1\n"
    "   MailDomain=lists.example.org\n"
    "   MailRoot=MailRoot\\\n"
    "   AdminName=vorna-admin\n"
    "   CompanionMaxMessageSize=20000\n"
    "[/$SYS]\n"
    "[Friends]\n"
    "   Abbreviation=friends\n"
    "[/Friends]\n";

// exitCode stays -1 if fork fails, the wait fails or the child ends by a signal.
struct Outcome {
    int exitCode = -1;
    std::string errors;
};

// Runs the built program with input as its standard input; fileSizeLimit (bytes) makes
// every write beyond it fail, as on a full disk.
Outcome Deliver(const TempDir& dir, const std::vector<std::string>& args, const std::string& input,
                const std::map<std::string, std::string>& environment = {},
                long fileSizeLimit = 0) {
    // The input is written to a file so the child can open it as its standard input.
    test::WriteFile(dir / "input", input);
    std::vector<std::string> argv{test::BuiltProgram("vorna-companion"), "-C", dir.Path(),
                                  "deliver"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only the child runs the branch below; it changes its own descriptors, environment and
    // limits, not the test's.
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((dir / "input").c_str(), O_RDONLY);
        int out = open((dir / "errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 127 tells the test the child never got to run the program.
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        // Only standard error is kept; standard output is left to the test's own.
        dup2(out, 2);
        // Removes any SENDER inherited from the test's environment; cases that need one set it
        // next, so theirs wins.
        unsetenv("SENDER");
        // Points the child at the fixture's event directory, so received_ sees its posts.
        setenv("VORNA_EVENTS", (dir / "events").c_str(), 1);
        for (const auto& [key, value] : environment) setenv(key.c_str(), value.c_str(), 1);
        if (fileSizeLimit > 0) {
            // Without this, a write past RLIMIT_FSIZE kills the child with SIGXFSZ and exitCode
            // would stay -1.
            signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            // The soft and hard limits are equal, so the program cannot raise its own.
            rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        // execv returns only on failure, which exits with 127.
        execv(raw[0], raw.data());
        _exit(127);
    }
    Outcome run;
    int status = 0;
    // Only a normal exit sets exitCode; standard error is read back either way.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    run.errors = test::ReadFile(dir / "errors");
    return run;
}

// Every file in the account's directory (temporary ones included).
std::vector<std::string> FilesIn(const std::string& directory) {
    std::vector<std::string> names;
    DirSearch search;
    // A directory that is missing or empty gives an empty vector.
    if (search.First(directory + "/*", false, true)) {
        do names.push_back(search.Entry().name);
        while (search.Next());
    }
    return names;
}

class DeliverCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        test::WriteFile(dir_ / "VORNA.TNI", kStore);
        ASSERT_TRUE(MakeDirectory(dir_ / "MailRoot"));
        // The test process opens the same named event as the children, through the same
        // VORNA_EVENTS.
        setenv("VORNA_EVENTS", (dir_ / "events").c_str(), 1);
        // Opened before any run, so each test can compare PostCount before and after.
        ASSERT_TRUE(received_.OpenOrCreate(kEventReceived));
    }
    // Account paths use the section's case; the deliver argument may differ, as in "FRIENDS".
    std::string Account(const std::string& name) { return dir_ / ("MailRoot/" + name); }

    TempDir dir_;
    NamedEvent received_;
};

struct StoredCase {
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string input;
    // stored holds the exact bytes expected in the .MSG file.
    std::string stored;
};
void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.label;
}

class StoresTheMessage : public DeliverCommand, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoresTheMessage, AsOneMsgFileWithCrLfAndPostsReceived) {
    uint64_t before = received_.PostCount();
    Outcome run = Deliver(dir_, GetParam().args, GetParam().input, GetParam().environment);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    // The account directory is found without regard to case, as the daemon finds it.
    std::vector<std::string> files = FilesIn(Account("Friends"));
    // Exactly one file: no temporary file is left beside the message.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with(".MSG")) << files[0];
    EXPECT_EQ(test::ReadFile(Account("Friends") + "/" + files[0]), GetParam().stored);
    // Exactly one RECEIVED post per stored message.
    EXPECT_EQ(received_.PostCount(), before + 1);
}

// Lines ending in LF get CR LF; a line starting with "." is kept as is; a last line without an
// ending gets one. Return-Path headers are dropped whatever their case, folded lines included, but
// a matching line in the body stays. Without a sender no Return-Path is written. A "+tag" after
// the list name is ignored. An mbox "From " line is dropped. A sender holding a line break gets no
// Return-Path at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoresTheMessage,
    ::testing::Values(
        StoredCase{"sender from -f, LF made CR LF",
                   {"friends", "-f", "ann@example.org"},
                   {},
                   "From: ann@example.org\nSubject: hi\n\nline one\n.dot line\n",
                   "Return-Path: <ann@example.org>\r\nFrom: ann@example.org\r\nSubject: "
                   "hi\r\n\r\nline one\r\n.dot line\r\n"},
        StoredCase{"sender from SENDER, CR LF kept, last line ended",
                   {"FRIENDS"},
                   {{"SENDER", "bob@example.org"}},
                   "Subject: x\r\n\r\nbody\r\nno end",
                   "Return-Path: <bob@example.org>\r\nSubject: x\r\n\r\nbody\r\nno end\r\n"},
        StoredCase{"null sender",
                   {"friends", "-f", ""},
                   {},
                   "Subject: bounce\n\nx\n",
                   "Return-Path: <>\r\nSubject: bounce\r\n\r\nx\r\n"},
        StoredCase{"Return-Path fields the message carried are dropped, ours comes first",
                   {"friends", "-f", "ann@example.org"},
                   {},
                   "Received: by mx\nReturn-path: <forged@example.org>\nSubject: x\n"
                   "RETURN-PATH:\n <also@example.org>\n\tfolded\nTo: friends@example.org\n\nx\n",
                   "Return-Path: <ann@example.org>\r\nReceived: by mx\r\nSubject: x\r\n"
                   "To: friends@example.org\r\n\r\nx\r\n"},
        StoredCase{"without a sender a carried Return-Path is dropped all the same",
                   {"friends"},
                   {},
                   "Return-Path: <forged@example.org>\nSubject: x\n\nx\n",
                   "Subject: x\r\n\r\nx\r\n"},
        StoredCase{"a tagged list address, which Postfix took for the list at RCPT",
                   {"friends+any:thing", "-f", "ann@example.org"},
                   {},
                   "Subject: x\n\nx\n",
                   "Return-Path: <ann@example.org>\r\nSubject: x\r\n\r\nx\r\n"},
        StoredCase{"a Return-Path line in the body does not count",
                   {"friends", "-f", "ann@example.org"},
                   {},
                   "Subject: x\n\nReturn-Path: <no@example.org>\n",
                   "Return-Path: <ann@example.org>\r\nSubject: x\r\n\r\nReturn-Path: "
                   "<no@example.org>\r\n"},
        StoredCase{"mbox From line dropped",
                   {"friends", "-f", "ann@example.org"},
                   {},
                   "From ann@example.org  Sat Dec 12 10:00:00 2026\nSubject: x\n\nx\n",
                   "Return-Path: <ann@example.org>\r\nSubject: x\r\n\r\nx\r\n"},
        StoredCase{"a sender that could forge a header is left out",
                   {"friends", "-f", "a@b.org>\nBcc: <c@d.org"},
                   {},
                   "Subject: x\n\nx\n",
                   "Subject: x\r\n\r\nx\r\n"}));

TEST_F(DeliverCommand, StoresForTheAdministratorToo) {
    // The administrator account is accepted like a list, by name or with a different case and a
    // tag.
    Outcome run =
        Deliver(dir_, {"vorna-admin", "-f", "ann@example.org"}, "Subject: help\n\nhelp\n");
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    run = Deliver(dir_, {"Vorna-Admin+help", "-f", "ann@example.org"}, "Subject: help\n\nhelp\n");
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // Both land in the same vorna-admin directory.
    EXPECT_EQ(FilesIn(Account("vorna-admin")).size(), 2u);
}

TEST_F(DeliverCommand, TwoMessagesGetTwoNamesInArrivalOrder) {
    ASSERT_EQ(Deliver(dir_, {"friends"}, "Subject: one\n\n1\n").exitCode, 0);
    ASSERT_EQ(Deliver(dir_, {"friends"}, "Subject: two\n\n2\n").exitCode, 0);
    // The first file listed holds the first message and the second holds the second.
    std::vector<std::string> files = FilesIn(Account("Friends"));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(test::ReadFile(Account("Friends") + "/" + files[0]).find("one"), std::string::npos);
    EXPECT_NE(test::ReadFile(Account("Friends") + "/" + files[1]).find("two"), std::string::npos);
}

struct RefusedCase {
    const char* label;
    std::string account;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.label;
}

class UnknownAccount : public DeliverCommand, public ::testing::WithParamInterface<RefusedCase> {};

// A refused account gives 67 with one line of error.
TEST_P(UnknownAccount, Exits67AndStoresNothing) {
    Outcome run = Deliver(dir_, {GetParam().account}, "Subject: x\n\nx\n");
    EXPECT_EQ(run.exitCode, 67);
    EXPECT_NE(run.errors.find("no list or administrator account"), std::string::npos) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    // Nothing under MailRoot, not even an account directory, is made for a refused account.
    EXPECT_EQ(FilesIn(dir_ / "MailRoot"), std::vector<std::string>{});
}

// $SYS is a store section but no account; a "/" or ".." cannot reach another directory; a tag
// counts only after a known name.
INSTANTIATE_TEST_SUITE_P(Cases, UnknownAccount,
                         ::testing::Values(RefusedCase{"not a list", "strangers"},
                                           RefusedCase{"the system application", "$SYS"},
                                           RefusedCase{"a path out of the store", "../Friends"},
                                           RefusedCase{"a path into a list", "Friends/x"},
                                           RefusedCase{"a tagged stranger", "strangers+friends"},
                                           RefusedCase{"a tag alone", "+friends"}));

TEST_F(DeliverCommand, AStoreThatCannotBeWrittenExits75AndLeavesNothing) {
    // Writes beyond 4096 bytes fail, as on a full disk: a half-written message must
    // neither appear as "*.MSG" nor stay behind as a temporary file.
    std::string big = "Subject: big\n\n" + std::string(10000, 'x') + "\n";
    // The input is about 10014 bytes, well past the 4096-byte limit, so a write fails midway.
    Outcome run = Deliver(dir_, {"friends", "-f", "ann@example.org"}, big, {}, 4096);
    // 75 is EX_TEMPFAIL, so the MTA keeps the message and tries again later.
    EXPECT_EQ(run.exitCode, 75) << run.errors;
    EXPECT_NE(run.errors.find("failed"), std::string::npos) << run.errors;
    EXPECT_EQ(FilesIn(Account("Friends")), std::vector<std::string>{});
}

TEST_F(DeliverCommand, AMissingMailRootExits75) {
    // MailRoot is still empty here, so rmdir can remove it.
    ASSERT_EQ(rmdir((dir_ / "MailRoot").c_str()), 0);
    uint64_t before = received_.PostCount();
    Outcome run = Deliver(dir_, {"friends"}, "Subject: x\n\nx\n");
    EXPECT_EQ(run.exitCode, 75) << run.errors;
    // No RECEIVED post goes out for a message that was not stored.
    EXPECT_EQ(received_.PostCount(), before);
}

TEST_F(DeliverCommand, AnOversizedMessageExits65AndLeavesNothing) {
    // 20001 body bytes plus the header exceed the limit of 20000.
    std::string big = "Subject: big\n\n" + std::string(20001, 'x') + "\n";
    uint64_t before = received_.PostCount();
    Outcome run = Deliver(dir_, {"friends"}, big);
    EXPECT_EQ(run.exitCode, 65) << run.errors;
    // 65 is EX_DATAERR: the message is refused for good, not retried.
    EXPECT_NE(run.errors.find("larger than 20000 bytes"), std::string::npos) << run.errors;
    EXPECT_EQ(FilesIn(Account("Friends")), std::vector<std::string>{});
    EXPECT_EQ(received_.PostCount(), before);
    // Just under the limit is stored.
    EXPECT_EQ(Deliver(dir_, {"friends"}, std::string(19990, 'y')).exitCode, 0);
}

TEST_F(DeliverCommand, AnUnreadableConfigurationExits75) {
    ASSERT_EQ(unlink((dir_ / "VORNA.TNI").c_str()), 0);
    Outcome run = Deliver(dir_, {"friends"}, "Subject: x\n\nx\n");
    EXPECT_EQ(run.exitCode, 75) << run.errors;
    EXPECT_NE(run.errors.find("configuration"), std::string::npos) << run.errors;
}

// With no account argument the usage error 64, EX_USAGE, is returned.
TEST_F(DeliverCommand, AMissingAccountIsUsage64) {
    Outcome run = Deliver(dir_, {}, "x");
    EXPECT_EQ(run.exitCode, 64);
}

}  // namespace
}  // namespace vorna
