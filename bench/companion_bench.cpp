// Local mode beside an MTA, timed through the built programs: vorna-companion deliver
// stores a post, vorna distributes it, vorna-companion run sends it into Postfix's
// smtp-sink (which writes one file per accepted transaction).
//  1. A list of 3 members: time from deliver's return to the last transaction accepted.
//  2. A list of 10,000 members (BatchLimit 50, 200 transactions): time from deliver's
//     start to the last transaction accepted, beside Postfix's smtp-source sending 200
//     transactions of 50 recipients each into the same sink.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using vorna::bench::Spawn;
using vorna::bench::Wait;
using Clock = std::chrono::steady_clock;

constexpr size_t kBigList = 10000;
constexpr size_t kBatch = 50;
constexpr int kLatencyRuns = 10;
constexpr int kBigRuns = 3;
constexpr const char* kSink = "/usr/sbin/smtp-sink";
constexpr const char* kSource = "/usr/sbin/smtp-source";

size_t FilesIn(const fs::path& dir) {
    std::error_code ignored;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ignored); it != fs::directory_iterator();
         it.increment(ignored))
        ++n;
    return n;
}

// Waits until the directory holds count files; false after 120 seconds.
bool WaitForFiles(const fs::path& dir, size_t count, std::chrono::microseconds poll) {
    auto end = Clock::now() + std::chrono::seconds(120);
    while (FilesIn(dir) < count) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    if (access(kSink, X_OK) != 0 || access(kSource, X_OK) != 0) {
        std::printf("smtp-sink and smtp-source (Debian package postfix) are needed\n");
        return 1;
    }
    std::string programs = vorna::GetProgramDirectory() + "/..";
    std::string vorna = programs + "/vorna";
    std::string companion = programs + "/vorna-companion";
    fs::path dir =
        fs::temp_directory_path() / ("vorna-companion-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "MailRoot");
    fs::create_directories(dir / "dumps");
    fs::permissions(dir / "dumps", fs::perms::all);  // smtp-sink drops to nobody as root
    std::string events = (dir / "events").string();
    setenv("VORNA_EVENTS", events.c_str(), 1);

    uint16_t port = 0;
    pid_t sink = -1;
    // A free port: smtp-sink fails to bind a taken one and exits.
    for (uint16_t candidate = 26000 + getpid() % 2000; sink < 0 || port == 0; ++candidate) {
        std::vector<std::string> args{kSink};
        if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
        args.insert(args.end(), {"-d", (dir / "dumps").string() + "/%H%M%S.",
                                 "127.0.0.1:" + std::to_string(candidate), "256"});
        sink = Spawn(args);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        if (waitpid(sink, &status, WNOHANG) == sink) {
            sink = -1;
            continue;
        }
        port = candidate;
    }

    {
        std::ofstream store(dir / "VORNA.TNI", std::ios::binary);
        store << "[$SYS]\n   LocalPilcor=(1) 1\n   MailDomain=lists.example.org\n"
              << "   MailRoot=" << (dir / "MailRoot").string() << "/\n"
              << "   TransLevel=(1) 1\n   TransLogFile=VORNA.LOG\n"
              << "   CompanionRelay=[127.0.0.1]:" << port << "\n[/$SYS]\n"
              << "[friends]\n   [Members]\n      alice@example.org\n      bob@example.org\n"
              << "      carol@example.org\n   [/Members]\n[/friends]\n"
              << "[big]\n   [Members]\n      alice@example.org\n";
        for (size_t i = 1; i < kBigList; ++i) store << "      m" << i << "@sink.test\n";
        store << "   [/Members]\n[/big]\n";
    }
    std::ofstream(dir / "post.txt", std::ios::binary)
        << "From: alice@example.org\nTo: friends@lists.example.org\nSubject: timed\n\n"
        << std::string(2000, 'x') << "\n";

    fs::current_path(dir);
    pid_t daemon = Spawn({vorna, "T"}, "/dev/null", (dir / "vorna.out").string(), true);
    pid_t run =
        Spawn({companion, "-T", "run"}, "/dev/null", (dir / "companion.out").string(), true);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // both up

    int status = 0;
    std::string post = (dir / "post.txt").string();
    std::vector<double> latency;
    for (int i = 0; i < kLatencyRuns && status == 0; ++i) {
        size_t before = FilesIn(dir / "dumps");
        int code =
            Wait(Spawn({companion, "-T", "deliver", "friends", "-f", "alice@example.org"}, post));
        auto returned = Clock::now();
        if (code != 0 || !WaitForFiles(dir / "dumps", before + 1, std::chrono::microseconds(200))) {
            status = 1;
            break;
        }
        latency.push_back(Ms(Clock::now() - returned));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::sort(latency.begin(), latency.end());
    if (!latency.empty())
        std::printf(
            "3 members: deliver's return to the transaction accepted: best %.1f ms, "
            "median %.1f ms, worst %.1f ms (%zu runs)\n",
            latency.front(), latency[latency.size() / 2], latency.back(), latency.size());

    size_t transactions = kBigList / kBatch;
    for (int i = 0; i < kBigRuns && status == 0; ++i) {
        size_t before = FilesIn(dir / "dumps");
        auto start = Clock::now();
        int code =
            Wait(Spawn({companion, "-T", "deliver", "big", "-f", "alice@example.org"}, post));
        if (code != 0 ||
            !WaitForFiles(dir / "dumps", before + transactions, std::chrono::milliseconds(2))) {
            status = 1;
            break;
        }
        double ours = Ms(Clock::now() - start);
        before = FilesIn(dir / "dumps");
        start = Clock::now();
        int sourceExit = Wait(Spawn({kSource, "-s", "4", "-m", std::to_string(transactions), "-r",
                                     std::to_string(kBatch), "-l", "2100", "-f",
                                     "alice@example.org", "-t", "member@sink.test", "-M",
                                     "lists.example.org", "127.0.0.1:" + std::to_string(port)}));
        bool all = WaitForFiles(dir / "dumps", before + transactions, std::chrono::milliseconds(2));
        double theirs = Ms(Clock::now() - start);
        if (sourceExit != 0 || !all) status = 1;
        std::printf(
            "%zu members: deliver to the last of %zu transactions accepted %.0f ms; "
            "smtp-source (4 sessions) %.0f ms; ratio %.2f\n",
            kBigList, transactions, ours, theirs, ours / theirs);
    }
    if (status != 0) std::printf("a run did not complete; see %s\n", dir.c_str());

    kill(run, SIGTERM);
    Wait(run);
    Spawn({programs + "/vornactl", "post", "shutdown"});
    Wait(daemon);
    kill(sink, SIGTERM);
    Wait(sink);
    if (status == 0) fs::remove_all(dir);
    return status;
}
