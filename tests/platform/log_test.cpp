// Transaction log: line format, the four targets, sharing of log files between
// contexts, flushing, the log's own start and stop lines, and target changes while
// other threads log.
#include "platform/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "platform/dates.h"
#include "platform/files.h"
#include "platform/screen.h"
#include "support/test_support.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Stands in for the clock through SetDateClock, so every line's stamp is known in advance; the
// zone field set here never shows in the stamp that kStamp spells out.
DateTime FixedInstant() {
    DateTime when;
    when.year = 2026;
    when.month = 12;
    when.day = 5;
    when.hour = 9;
    when.minute = 7;
    when.second = 3;
    when.zone = -60;
    return when;
}

// The stamp each file, screen and pipe line starts with while FixedInstant is the clock; the
// syslog test expects the same moment as "Dec  5 09:07:03".
constexpr const char* kStamp = "2026-12-05 09:07:03";

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives each test its own temporary directory and events directory, a fixed clock, and a screen
// captured into a string as an 80 by 25 non-terminal.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pipe tests close their readers while the log still writes; with SIGPIPE ignored such
        // a write returns an error instead of killing the test process.
        std::signal(SIGPIPE, SIG_IGN);
        // The pipe is made under this directory, so LogPipePath is expected to be
        // dir/events/TransLog.
        ASSERT_EQ(setenv("VORNA_EVENTS", (dir / "events").c_str(), 1), 0);
        SetDateClock(FixedInstant);
        SetScreenSink([this](std::string_view bytes) { screen.append(bytes); }, false, 80, 25);
    }
    void TearDown() override {
        // Shutdown comes first: its closing line still gets the fixed stamp and the capturing
        // sink. The sink is then cleared so that no later test writes into this fixture's string
        // after the fixture is destroyed.
        LogShutdown();
        SetScreenSink(nullptr, false, 0, 0);
        SetDateClock(nullptr);
    }

    test::TempDir dir;
    std::string screen;
};

TEST_F(LogTest, LevelZeroWritesNothingAnywhere) {
    LogContextPtr context = LogContextCreate();
    LogIdentity identity = LogIdentityCreate(context.get(), "INILoad ");
    LogLine(identity, "before any targets");
    // The level is a set of target bits, as the tests use it: 1 is the file, 2 the screen, 3 both,
    // 4 the pipe and 8 syslog. Zero selects none, so neither the log file nor its companion is
    // created.
    SetLogTargets(context.get(), dir / "VORNA.LOG", 0);
    LogLine(identity, "at level zero");
    FlushLogFiles();
    EXPECT_FALSE(test::Exists(dir / "VORNA.LOG"));
    // The companion file has the log's base name with a $$$ extension; lines collect there between
    // flushes.
    EXPECT_FALSE(test::Exists(dir / "VORNA.$$$"));
    EXPECT_EQ(screen, "");
    EXPECT_EQ(LogFileCount(), 0u);
    // An identity that belongs to no context is accepted. The test only requires that nothing
    // fails.
    LogLine(LogIdentity{}, "through no context");
}

TEST_F(LogTest, ScreenAloneMakesNoFileAndNoFlushTask) {
    LogContextPtr context = LogContextCreate();
    LogIdentity identity = LogIdentityCreate(context.get(), "        ");
    SetLogTargets(context.get(), dir / "VORNA.LOG", 2);
    LogLine(identity, "to the screen");
    // Each line is the stamp, a space, the 8-character lead, two spaces and the text. A blank lead
    // therefore puts the text 11 characters after the stamp. Screen lines end in LF, file lines in
    // CR LF.
    EXPECT_NE(screen.find(std::string(kStamp) + "           to the screen\n"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << "no escape sequence on a non-terminal";
    EXPECT_EQ(LogFileCount(), 0u);
    // Screen output needs neither a shared file entry nor a flush task.
    EXPECT_EQ(LogFlushTaskCount(), 0u);
    FlushLogFiles();
    EXPECT_FALSE(test::Exists(dir / "VORNA.LOG"));
    EXPECT_FALSE(test::Exists(dir / "VORNA.$$$"));
}

TEST_F(LogTest, LinesWaitInCompanionFileUntilFlushed) {
    LogContextPtr context = LogContextCreate();
    LogIdentity identity = LogIdentityCreate(context.get(), "INILoad ");
    SetLogTargets(context.get(), dir / "VORNA.LOG", 1);
    LogLine(identity, "first");
    std::string pending = test::ReadFile(dir / "VORNA.$$$");
    EXPECT_NE(pending.find(std::string(kStamp) + " INILoad   first\r\n"), std::string::npos);
    EXPECT_FALSE(test::Exists(dir / "VORNA.LOG")) << "the log file is touched only by a flush";

    // A flush moves the companion's lines to the end of the log file and then removes the
    // companion.
    FlushLogFiles();
    EXPECT_FALSE(test::Exists(dir / "VORNA.$$$"));
    std::string log = test::ReadFile(dir / "VORNA.LOG");
    EXPECT_NE(log.find("INILoad   first\r\n"), std::string::npos);

    // Another program may empty the log file between flushes; later lines still arrive.
    test::WriteFile(dir / "VORNA.LOG", "");
    LogLine(identity, "second");
    FlushLogFiles();
    // Exact equality shows that the second flush appended only the new line: "first" went with the
    // companion removed by the earlier flush.
    EXPECT_EQ(test::ReadFile(dir / "VORNA.LOG"), std::string(kStamp) + " INILoad   second\r\n");
}

// File names are compared without regard to case. "Vorna.log" and "VORNA.LOG" share one file entry
// and one flush task, and the first spelling is the one written.
TEST_F(LogTest, ContextsNamingOneFileInAnyCaseShareItAndItsTask) {
    LogContextPtr first = LogContextCreate();
    LogContextPtr second = LogContextCreate();
    SetLogTargets(first.get(), dir / "Vorna.log", 1);
    SetLogTargets(second.get(), dir / "VORNA.LOG", 3);
    EXPECT_EQ(LogFileCount(), 1u);
    // The flush task count is polled rather than read once, as everywhere in this file where a
    // task starts or stops.
    EXPECT_TRUE(WaitUntil([] { return LogFlushTaskCount() == 1; }));

    LogLine(LogIdentityCreate(first.get(), "AAAAAAAA"), "from the first");
    LogLine(LogIdentityCreate(second.get(), "BBBBBBBB"), "from the second");
    // Closing one user of the file keeps the file, because the second context still names it.
    LogContextClose(first);
    EXPECT_EQ(LogFileCount(), 1u) << "the second context still uses the file";
    // Level 0 also takes the log's own context (which followed to level 3) off the file.
    SetLogTargets(second.get(), "", 0);
    EXPECT_EQ(LogFileCount(), 0u);
    EXPECT_TRUE(WaitUntil([] { return LogFlushTaskCount() == 0; }));

    // The last user's departure flushed everything into the one file.
    std::string log = test::ReadFile(dir / "Vorna.log");
    EXPECT_NE(log.find("AAAAAAAA  from the first\r\n"), std::string::npos);
    EXPECT_NE(log.find("BBBBBBBB  from the second\r\n"), std::string::npos);
    EXPECT_FALSE(test::Exists(dir / "Vorna.$$$"));
}

TEST_F(LogTest, LongLinesAreCutAndControlBytesNeutralised) {
    LogContextPtr context = LogContextCreate();
    LogIdentity identity = LogIdentityCreate(context.get(), "INILoad ");
    SetLogTargets(context.get(), dir / "VORNA.LOG", 3);
    LogLine(identity, std::string(400, 'x'));
    LogLine(identity,
            "evil\x1b[2J\r\nname\x7f\xc2\x9b"
            "end");
    FlushLogFiles();

    std::string log = test::ReadFile(dir / "VORNA.LOG");
    // Worked: stamp, " INILoad ", two spaces and 400 x's is longer than kLogLineLimit. The whole
    // line, prefix included, is cut to that size before its CR LF in the file and its LF on the
    // screen.
    std::string longLine = std::string(kStamp) + " INILoad " + "  " + std::string(400, 'x');
    longLine.resize(kLogLineLimit);
    EXPECT_NE(log.find(longLine + "\r\n"), std::string::npos);
    EXPECT_NE(screen.find(longLine + "\n"), std::string::npos);
    // ESC and each of CR and LF become a question mark. The three bytes between "name" and "end"
    // come out as two question marks.
    EXPECT_NE(log.find("INILoad   evil?[2J??name??end\r\n"), std::string::npos) << log;
    EXPECT_EQ(screen.find('\x1b'), std::string::npos);
}

// A list of 100 addresses is logged whole: every line starts with the lead and fits the
// shortest target's limit, and every address appears once, uncut.
TEST_F(LogTest, ALongListIsLoggedWholeOverLinesThatEachFit) {
    LogContextPtr context = LogContextCreate();
    LogIdentity identity = LogIdentityCreate(context.get(), "tech    ");
    SetLogTargets(context.get(), dir / "VORNA.LOG", 1);
    std::vector<std::string> addresses;
    for (int i = 0; i < 100; ++i)
        addresses.push_back("member." + std::to_string(i) + "@lists.example.org");
    addresses.push_back(std::string(300, 'z') + "@example.org");  // alone on a line, cut
    // The list is spread over as many lines as needed. Each line repeats the stamp, lead and
    // label, and the items are separated by commas.
    LogList(identity, "Not reached: ", addresses);
    FlushLogFiles();

    std::istringstream lines(test::ReadFile(dir / "VORNA.LOG"));
    std::vector<std::string> seen;
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // File lines end in CR LF; getline strips the LF and leaves the CR.
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        // The log's own start and stop lines carry the "*******" lead instead of this one, so they
        // are skipped.
        if (line.find(" tech  ") == std::string::npos) continue;  // the log's own lines
        ++count;
        bool oversized = line.find("zzz") != std::string::npos;  // cut as any long line
        // Every line must fit kLogPipeLineLimit, the shortest target's limit, except the line
        // holding the oversized address alone, which is cut at kLogLineLimit like any long line.
        EXPECT_LE(line.size(), oversized ? kLogLineLimit : kLogPipeLineLimit) << line;
        std::string prefix = std::string(kStamp) + " tech      Not reached: ";
        ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
        std::istringstream items(line.substr(prefix.size()));
        for (std::string item; std::getline(items, item, ',');)
            seen.push_back(item.substr(item.find_first_not_of(' ')));
    }
    // More than ten lines proves the list was really split.
    EXPECT_GT(count, 10);
    ASSERT_EQ(seen.size(), addresses.size());
    for (size_t i = 0; i + 1 < addresses.size(); ++i) EXPECT_EQ(seen[i], addresses[i]);
    // The oversized address was cut, so only a leading part of it must match.
    EXPECT_EQ(seen.back(), addresses.back().substr(0, seen.back().size()));
}

TEST_F(LogTest, OwnContextReportsStartAndStopAndStaysOnItsFile) {
    LogContextPtr context = LogContextCreate();
    SetLogTargets(context.get(), dir / "ONE.LOG", 1);
    // Only the file name changes: the program's lines move, the log's own lines stay.
    SetLogTargets(context.get(), dir / "TWO.LOG", 1);
    LogLine(LogIdentityCreate(context.get(), "        "), "on the second file");
    // Level zero writes the log's "stopped" line to ONE.LOG, where its "started" line went.
    // Worked: ONE.LOG holds exactly those two lines, and TWO.LOG only the program's one line.
    SetLogTargets(context.get(), dir / "TWO.LOG", 0);
    FlushLogFiles();
    EXPECT_EQ(LogFileCount(), 0u);

    std::string one = test::ReadFile(dir / "ONE.LOG");
    std::string two = test::ReadFile(dir / "TWO.LOG");
    EXPECT_EQ(one, std::string(kStamp) + " *******  Transaction logging started or restarted\r\n" +
                       kStamp + " *******  Transaction logging stopped\r\n");
    EXPECT_EQ(two, std::string(kStamp) + "           on the second file\r\n");
}

TEST_F(LogTest, ShutdownReportsAndFlushesEveryFile) {
    LogContextPtr context = LogContextCreate();
    SetLogTargets(context.get(), dir / "VORNA.LOG", 1);
    LogLine(LogIdentityCreate(context.get(), "        "), "last words");
    // Shutdown writes the closing-down line, flushes every file, removes its companion and ends
    // the flush task.
    LogShutdown();
    EXPECT_EQ(LogFileCount(), 0u);
    EXPECT_TRUE(WaitUntil([] { return LogFlushTaskCount() == 0; }));
    std::string log = test::ReadFile(dir / "VORNA.LOG");
    EXPECT_NE(log.find("last words\r\n"), std::string::npos);
    EXPECT_NE(log.find("*******  Transaction logging closing down\r\n"), std::string::npos);
    EXPECT_FALSE(test::Exists(dir / "VORNA.$$$"));

    // The context is switched off but may be given targets again.
    SetLogTargets(context.get(), dir / "VORNA.LOG", 1);
    EXPECT_EQ(LogFileCount(), 1u);
}

// Reads from a non-blocking descriptor until the text has arrived or time runs out.
std::string ReadUntil(int fd, const std::string& wanted, std::chrono::milliseconds limit = 5s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{fd, POLLIN, 0};
        // A poll time-out or error only leads back to the deadline check.
        if (poll(&watch, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        // On a FIFO, read returns 0 while no writer has it open, and poll reports that at once.
        // The sleep keeps this loop from spinning.
        if (n == 0) std::this_thread::sleep_for(10ms);  // no writer at the moment
    }
    return got;
}

TEST_F(LogTest, PipeReaderGetsOnlyLinesAfterItConnected) {
    LogContextPtr context = LogContextCreate();
    LogIdentity identity = LogIdentityCreate(context.get(), "        ");
    SetLogTargets(context.get(), "", 4);
    std::string path = LogPipePath();
    EXPECT_EQ(path, dir / "events/TransLog");
    // The FIFO is created on the log's own thread, so its existence is awaited.
    ASSERT_TRUE(WaitUntil([&] { return FileExists(path); }));
    LogLine(identity, "nobody listens yet");

    for (const char* round : {"first reader", "second reader"}) {
        // O_NONBLOCK lets the read end of the FIFO open even while no writer is present yet.
        int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        // Lines logged before the task has the write end open are dropped, as "nobody listens yet"
        // shows.
        ASSERT_TRUE(WaitUntil([] { return LogPipeReaderConnected(); })) << round;
        LogLine(identity, round);
        std::string got = ReadUntil(reader, std::string(round) + "\r\n");
        EXPECT_NE(got.find(std::string(kStamp) + "           " + round + "\r\n"), std::string::npos)
            << got;
        EXPECT_EQ(got.find("nobody listens"), std::string::npos);
        EXPECT_EQ(got.find("while away"), std::string::npos);
        close(reader);
        // The task notices the departed reader at its next write; these lines are lost.
        ASSERT_TRUE(WaitUntil([&] {
            // The line is logged again on every poll: only a write shows the task that the reader
            // has gone.
            LogLine(identity, "while away");
            return !LogPipeReaderConnected();
        }));
    }

    // Switching the pipe off while the task waits for a reader does not hang.
    SetLogTargets(context.get(), "", 0);
    // Level zero must return even while the task is blocked waiting for a reader.
    EXPECT_FALSE(LogPipeReaderConnected());
}

TEST_F(LogTest, PipeLinesAreCutTo284) {
    LogContextPtr context = LogContextCreate();
    LogIdentity identity = LogIdentityCreate(context.get(), "        ");
    SetLogTargets(context.get(), "", 4);
    ASSERT_TRUE(WaitUntil([] { return FileExists(LogPipePath()); }));
    int reader = open(LogPipePath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(WaitUntil([] { return LogPipeReaderConnected(); }));
    LogLine(identity, std::string(400, 'p'));
    std::string got = ReadUntil(reader, "\r\n");
    // The line of stamp, blank lead and 400 p's is cut to kLogPipeLineLimit, then CR LF adds 2
    // bytes.
    EXPECT_EQ(got.size(), kLogPipeLineLimit + 2) << got;
    close(reader);
}

// The log names correspondents: a "TransLog" that is a link to a FIFO elsewhere, or a FIFO
// that other users may open for writing and reading, gets no line.
TEST_F(LogTest, APlantedPipeGetsNoLine) {
    for (bool symlinked : {true, false}) {
        std::string events = dir / (symlinked ? "events-link" : "events-open");
        // Each case gets a fresh events directory with mode 0700. The directory passes the
        // ownership check, so only the TransLog entry is at fault.
        ASSERT_EQ(setenv("VORNA_EVENTS", events.c_str(), 1), 0);
        ASSERT_EQ(mkdir(events.c_str(), 0700), 0);
        std::string fifo = symlinked ? dir / "elsewhere" : events + "/TransLog";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        if (symlinked) {
            ASSERT_EQ(symlink(fifo.c_str(), (events + "/TransLog").c_str()), 0);
        } else {
            ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
        }
        // The reader is opened on the real FIFO, so anything the log wrote there would be
        // readable.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        LogContextPtr context = LogContextCreate();
        LogIdentity identity = LogIdentityCreate(context.get(), "        ");
        SetLogTargets(context.get(), "", 4);
        std::string got;
        // For half a second, log a line and read without blocking every 20 ms. Nothing may arrive,
        // and the task must never count a reader as connected.
        auto end = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < end) {
            LogLine(identity, "a correspondent's address");
            char buffer[256];
            ssize_t n = read(reader, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(got, "") << symlinked;
        EXPECT_FALSE(LogPipeReaderConnected()) << symlinked;
        SetLogTargets(context.get(), "", 0);
        close(reader);
    }
}

TEST_F(LogTest, SyslogDatagramHasPriorityStampHostAndLine) {
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel picks a free port; getsockname then reads back
    // which port it chose.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ASSERT_TRUE(SetSyslogServer("127.0.0.1", ntohs(address.sin_port)));
    // A name under .invalid never resolves, so setting it fails.
    EXPECT_FALSE(SetSyslogServer("no-such-host.invalid", 514));

    LogContextPtr context = LogContextCreate();
    SetLogTargets(context.get(), "", 8);
    LogLine(LogIdentityCreate(context.get(), "INILoad "), "abc");

    pollfd watch{server, POLLIN, 0};
    ASSERT_EQ(poll(&watch, 1, 5000), 1);
    char buffer[2048];
    ssize_t n = recv(server, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    std::string datagram(buffer, static_cast<size_t>(n));
    // The log's own "started" line comes first, then ours.
    if (datagram.find("*******") != std::string::npos) {
        ASSERT_EQ(poll(&watch, 1, 5000), 1);
        n = recv(server, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        datagram.assign(buffer, static_cast<size_t>(n));
    }
    // The datagram is the priority, a timestamp with the day padded to two places, any host name,
    // " : ", and then the same line a file would get, without CR LF.
    std::regex form(R"(<6>Dec  5 09:07:03 ([^ :]+) : 2026-12-05 09:07:03 INILoad   abc)");
    EXPECT_TRUE(std::regex_match(datagram, form)) << datagram;
    SetLogTargets(context.get(), "", 0);
    close(server);
    // Points syslog back at port 514 on the loopback host, so later tests do not send to the port
    // of this closed socket.
    ASSERT_TRUE(SetSyslogServer("127.0.0.1", 514));
}

TEST(ScreenTest, TerminalWrapsLongLinesAfterTheIndent) {
    std::string out;
    SetScreenSink([&out](std::string_view bytes) { out.append(bytes); }, true, 80, 25);
    SetScrollRegion(2, 30);
    // The escape sets the scrolling region from row 3 to row 25, the last of 25 rows, and moves
    // the cursor to the first column of row 3.
    EXPECT_EQ(out, "\x1b[3;25r\x1b[3;1H");
    out.clear();
    std::string text(80, 'a');
    text += std::string(20, 'b');
    ScreenWrite(text);
    ScreenNewLine();
    // 100 characters on 80 columns: the first 80, CR LF, then 30 spaces before the remaining 20.
    EXPECT_EQ(out,
              std::string(80, 'a') + "\r\n" + std::string(30, ' ') + std::string(20, 'b') + "\r\n");

    // The banner is written beside the log without moving its cursor.
    out.clear();
    ScreenWriteAt(0, 75, "0123456789");
    // Save the cursor, move to row 1 column 76, write only the 5 characters that fit in the 80
    // columns (80 minus 75), then restore the cursor.
    EXPECT_EQ(out,
              "\x1b"
              "7\x1b[1;76H01234\x1b"
              "8");

    // At the end the terminal gets its whole screen back, the cursor below the log.
    out.clear();
    ScreenWrite("partial");
    ScreenRestore();
    // After the partial line: save the cursor, clear the scrolling region, restore the cursor,
    // then CR LF to end that line.
    EXPECT_EQ(out,
              "partial\x1b"
              "7\x1b[r\x1b"
              "8\r\n");
    SetScreenSink(nullptr, false, 0, 0);
}

TEST(ScreenTest, PlainOutputHasNoEscapesAndNoWrapping) {
    std::string out;
    SetScreenSink([&out](std::string_view bytes) { out.append(bytes); }, false, 80, 25);
    ScreenClear();
    SetScrollRegion(2, 30);
    ScreenWriteAt(0, 0, "banner");
    ScreenWrite(std::string(100, 'c'));
    ScreenNewLine();
    // Without a terminal, the clear, the region and the positioned banner write nothing. The 100
    // characters stay on one line ending in a bare LF.
    EXPECT_EQ(out, std::string(100, 'c') + "\n");
    SetScreenSink(nullptr, false, 0, 0);
}

TEST_F(LogTest, TargetChangesWhileOtherThreadsLog) {
    LogContextPtr context = LogContextCreate();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&, i] {
            LogIdentity identity =
                LogIdentityCreate(context.get(), "WRITER" + std::to_string(i) + " ");
            while (!stop) LogLine(identity, "busy line");
        });
    }
    for (int round = 0; round < 60; ++round) {
        std::string name = dir / (round % 2 ? "a.log" : "b.log");
        // Odd rounds name a.log with level 1 or 3, even rounds b.log with level 0 or 2. Worked:
        // round 1 gives a.log at level 1, round 2 gives b.log at level 2.
        SetLogTargets(context.get(), name, static_cast<uint32_t>(round % 4));
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    for (std::thread& writer : writers) writer.join();
    SetLogTargets(context.get(), "", 0);
    // With the writers stopped and level zero set, no file entry may remain, and each companion
    // must have been flushed away.
    EXPECT_EQ(LogFileCount(), 0u);
    EXPECT_FALSE(test::Exists(dir / "a.$$$"));
    EXPECT_FALSE(test::Exists(dir / "b.$$$"));
}

}  // namespace
}  // namespace vorna
