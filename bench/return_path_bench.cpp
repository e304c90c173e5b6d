// Keyed per-recipient return paths through the built programs, in local mode beside an
// MTA: vorna-companion deliver stores one 2 KB post to a list of 10,000 members, vorna
// gives each member an envelope of its own (LIST-bounces+TOKEN), vorna-companion run sends
// them into Postfix's smtp-sink (a file per accepted transaction). Timed from deliver's
// start to the last transaction accepted; beside it, in the same run, Postfix's
// smtp-source sends 10,000 transactions of one recipient each into the same sink with as
// many sessions as the companion uses. Prints messages per second for both, and checks
// that every transaction had one recipient and a return path of its own; then, once, the
// hand-off and the sending apart.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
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

constexpr size_t kMembers = 10000;
constexpr int kRuns = 3;
constexpr int kSessions = 4;  // CompanionConnections' default
using vorna::bench::kSource;

// What the sink's dumps show: transactions with exactly one recipient, and the distinct
// return paths that start with the prefix.
struct Envelopes {
    size_t singleRecipient = 0;
    size_t keyedReturnPaths = 0;
};

Envelopes ReadDumps(const fs::path& dumps, const std::string& prefix) {
    Envelopes seen;
    std::set<std::string> paths;
    for (const auto& entry : fs::directory_iterator(dumps)) {
        std::ifstream in(entry.path());
        std::string line;
        size_t recipients = 0;
        while (std::getline(in, line) && line.starts_with("X-")) {
            if (line.starts_with("X-Rcpt-Args:")) ++recipients;
            if (line.starts_with("X-Mail-Args: <" + prefix)) paths.insert(line);
        }
        if (recipients == 1) ++seen.singleRecipient;
    }
    seen.keyedReturnPaths = paths.size();
    return seen;
}

void Empty(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
}

// Waits until the directory holds count forward files; false after 120 seconds.
bool WaitForForwardFiles(const fs::path& dir, size_t count) {
    auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end) {
        size_t n = 0;
        std::error_code ignored;
        for (auto it = fs::directory_iterator(dir, ignored); it != fs::directory_iterator();
             it.increment(ignored))
            n += it->path().extension() == ".fwd" ? 1 : 0;
        if (n >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

double PerSecond(double seconds) {
    return static_cast<double>(kMembers) / seconds;
}

}  // namespace

int main() {
    std::string lists = "[big]\n   VerpReturnPaths=(1) 1\n   [Members]\n      alice@example.org\n";
    for (size_t i = 1; i < kMembers; ++i) lists += "      m" + std::to_string(i) + "@sink.test\n";
    lists += "   [/Members]\n[/big]\n";
    vorna::bench::BesideSink b;
    if (!vorna::bench::StartBesideSink("return-path", lists, b)) return 1;
    const fs::path& dumps = b.dumps;
    uint16_t port = b.port;

    std::printf("one 2 KB post to %zu members, one transaction each, smtp-sink on port %u\n",
                kMembers, port);
    int status = 0;
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < kRuns && status == 0; ++i) {
        Empty(dumps);
        auto start = Clock::now();
        int code = Wait(Spawn({b.companion, "-T", "deliver", "big", "-f", "alice@example.org"},
                              vorna::bench::WritePost(b, i)));
        if (code != 0 || !WaitForFiles(dumps, kMembers, std::chrono::milliseconds(2))) {
            std::printf("run %d: %zu of %zu transactions arrived\n", i + 1, FilesIn(dumps),
                        kMembers);
            status = 1;
            break;
        }
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        Envelopes seen = ReadDumps(dumps, "big-bounces+");
        if (seen.singleRecipient != kMembers || seen.keyedReturnPaths != kMembers) status = 1;
        std::printf(
            "run %d: vorna %.2f s; transactions with one recipient %zu, distinct keyed return "
            "paths %zu\n",
            i + 1, ours.back(), seen.singleRecipient, seen.keyedReturnPaths);

        Empty(dumps);
        start = Clock::now();
        int sourceExit = Wait(Spawn(
            {kSource, "-s", std::to_string(kSessions), "-m", std::to_string(kMembers), "-r", "1",
             "-l", "2100", "-f", "big-bounces@lists.example.org", "-t", "member@sink.test", "-M",
             "lists.example.org", "127.0.0.1:" + std::to_string(port)}));
        bool all = WaitForFiles(dumps, kMembers, std::chrono::milliseconds(2));
        theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (sourceExit != 0 || !all) status = 1;
        std::printf("run %d: smtp-source (%d sessions) %.2f s\n", i + 1, kSessions, theirs.back());
    }
    // Where the time goes: with the companion stopped, the hand-off alone (until every
    // forward file is written), then the sending alone (the companion started on them).
    if (status == 0) {
        Empty(dumps);
        kill(b.run, SIGTERM);
        Wait(b.run);
        fs::path forward = b.dir / "MailRoot/forward";
        auto start = Clock::now();
        int code = Wait(Spawn({b.companion, "-T", "deliver", "big", "-f", "alice@example.org"},
                              vorna::bench::WritePost(b, kRuns)));
        bool written = code == 0 && WaitForForwardFiles(forward, kMembers);
        double handOff = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        b.run = Spawn({b.companion, "-T", "run"}, "/dev/null", (b.dir / "companion.out").string(),
                      true);
        bool sent = written && WaitForFiles(dumps, kMembers, std::chrono::milliseconds(2));
        double sending = std::chrono::duration<double>(Clock::now() - start).count();
        if (!sent) status = 1;
        std::printf(
            "alone: the hand-off (deliver to %zu forward files) %.2f s, %.0f msg/s; "
            "the sending (run from its start) %.2f s, %.0f msg/s\n",
            kMembers, handOff, PerSecond(handOff), sending, PerSecond(sending));
    }
    if (!ours.empty() && ours.size() == theirs.size()) {
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        size_t mid = ours.size() / 2;
        std::printf("vorna, deliver to the last transaction: best %.0f msg/s, median %.0f msg/s\n",
                    PerSecond(ours.front()), PerSecond(ours[mid]));
        std::printf("smtp-source, %d sessions:             best %.0f msg/s, median %.0f msg/s\n",
                    kSessions, PerSecond(theirs.front()), PerSecond(theirs[mid]));
        std::printf("ratio of the medians (vorna / smtp-source): %.2f\n",
                    PerSecond(ours[mid]) / PerSecond(theirs[mid]));
    }
    vorna::bench::StopBesideSink(b, status);
    return status;
}
