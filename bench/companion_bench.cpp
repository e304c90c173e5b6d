// Local mode beside an MTA, timed through the built programs: vorna-companion deliver
// stores a post, vorna distributes it, vorna-companion run sends it into Postfix's
// smtp-sink (which writes one file per accepted transaction). One return path for all
// (VerpReturnPaths 0): the batches are what is timed here; return_path_bench times an
// envelope per member.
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

#include "bench_beside_sink.h"

namespace {

namespace fs = std::filesystem;
using vorna::bench::FilesIn;
using vorna::bench::Spawn;
using vorna::bench::Wait;
using vorna::bench::WaitForFiles;
using Clock = std::chrono::steady_clock;

constexpr size_t kBigList = 10000;
constexpr size_t kBatch = 50;
constexpr int kLatencyRuns = 10;
constexpr int kBigRuns = 3;
using vorna::bench::kSource;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    std::string lists =
        "[friends]\n   VerpReturnPaths=(1) 0\n   [Members]\n      alice@example.org\n      "
        "bob@example.org\n"
        "      carol@example.org\n   [/Members]\n[/friends]\n"
        "[big]\n   VerpReturnPaths=(1) 0\n   [Members]\n      alice@example.org\n";
    for (size_t i = 1; i < kBigList; ++i) lists += "      m" + std::to_string(i) + "@sink.test\n";
    lists += "   [/Members]\n[/big]\n";
    vorna::bench::BesideSink b;
    if (!vorna::bench::StartBesideSink("companion", lists, b)) return 1;
    const std::string& companion = b.companion;
    const fs::path& dir = b.dir;
    uint16_t port = b.port;

    int status = 0;
    int posts = 0;
    std::vector<double> latency;
    for (int i = 0; i < kLatencyRuns && status == 0; ++i) {
        size_t before = FilesIn(dir / "dumps");
        int code = Wait(Spawn({companion, "-T", "deliver", "friends", "-f", "alice@example.org"},
                              vorna::bench::WritePost(b, ++posts)));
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
        int code = Wait(Spawn({companion, "-T", "deliver", "big", "-f", "alice@example.org"},
                              vorna::bench::WritePost(b, ++posts)));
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
    vorna::bench::StopBesideSink(b, status);
    return status;
}
