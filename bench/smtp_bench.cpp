// The SMTP client's speed: one 4 KB post to 10,000 recipients into Postfix's smtp-sink on
// 127.0.0.1, in batches of 50 and of 100, beside Postfix's own load generator smtp-source
// sending the same number of messages and recipients per transaction into the same sink
// (one serial session), and once more with one envelope per recipient. Ours twice: one
// session in a row (SmtpClient), and the session pool of remote mode with four workers
// sending batches at once (SMTPConnections 4).
// Prints wall times, transactions, the ratios and this process's peak memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.h"
#include "loopback_port.h"
#include "transport/smtp_client.h"
#include "transport/smtp_session_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorna::bench::Spawn;
using vorna::bench::Wait;

constexpr size_t kRecipients = 10000;
constexpr size_t kMessageBytes = 4096;
constexpr int kRuns = 5;
constexpr int kWorkers = 4;  // the delivery queue's default
// Both Postfix tools are checked with access() before anything else runs.
constexpr const char* kSink = "/usr/sbin/smtp-sink";
constexpr const char* kSource = "/usr/sbin/smtp-source";

// Probes by connecting to the loopback port and closing at once; true when something accepts. It
// is used to poll until smtp-sink is up.
bool Listening(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
}

// A post of exactly kMessageBytes with the given line end.
std::string Post(const std::string& eol) {
    // Headers end in a blank line, then lines of 72 identical letters fill the rest of the post.
    std::string text = "From: owner@vorna.test" + eol + "To: list@vorna.test" + eol +
                       "Subject: benchmark post" + eol + eol;
    while (text.size() < kMessageBytes) {
        // The letter follows text.size() % 26, so consecutive filler lines differ.
        std::string line(72, 'a' + static_cast<char>(text.size() % 26));
        text += line + eol;
    }
    // Cutting to kMessageBytes minus the line end, then appending it, makes the total exact and
    // ends the post with a line end. With CRLF: 4094 + 2 = 4096.
    text.resize(kMessageBytes - eol.size());
    return text + eol;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The recipients in batches through one pool, kWorkers threads taking the next batch as
// the queue's workers do; the recipients delivered.
size_t SendThroughPool(const vorna::SmtpClientSettings& settings, const std::string& message,
                       const std::vector<std::string>& recipients, size_t batchLimit) {
    // One pool is shared by all workers, as in remote mode.
    vorna::SmtpSessionPool pool;
    // fetch_add claims the next batchLimit recipients atomically, so each recipient falls in
    // exactly one batch. With 50 the claims are 0, 50, 100, ..., and a worker stops once its claim
    // is 10,000 or more.
    std::atomic<size_t> next{0};
    std::atomic<size_t> delivered{0};
    {
        // jthreads join when this block ends, so CloseIdle and the return run only after every
        // batch is done.
        std::vector<std::jthread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&] {
                std::vector<std::string> batch;
                for (size_t first; (first = next.fetch_add(batchLimit)) < recipients.size();) {
                    // The last batch is clamped to the end of the list.
                    size_t end = std::min(recipients.size(), first + batchLimit);
                    batch.assign(recipients.begin() + static_cast<std::ptrdiff_t>(first),
                                 recipients.begin() + static_cast<std::ptrdiff_t>(end));
                    // Only recipients whose fate is kDelivered are counted.
                    delivered += pool.Deliver(settings, "owner@vorna.test", message, batch)
                                     .Count(vorna::RecipientFate::kDelivered);
                }
            });
        }
    }
    pool.CloseIdle();
    return delivered;
}

}  // namespace

int main() {
    if (access(kSink, X_OK) != 0 || access(kSource, X_OK) != 0) {
        std::printf("smtp-sink and smtp-source (Debian package postfix) are needed\n");
        return 1;
    }
    // The process id in the name keeps concurrent runs apart.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorna-smtp-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string message = (dir / "post.msg").string();
    std::string messageLf = (dir / "post-lf.msg").string();
    // SmtpClient and the pool send the CRLF post; smtp-source reads the LF copy through -F.
    std::ofstream(message, std::ios::binary) << Post("\r\n");
    std::ofstream(messageLf, std::ios::binary) << Post("\n");

    // The port may be taken again before smtp-sink binds it; the Listening check below catches
    // that.
    uint16_t port = vorna::bench::FreeLoopbackPort();
    std::string where = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> sinkArgs{kSink};
    // When run as root, smtp-sink is told to run as nobody.
    if (geteuid() == 0) sinkArgs.insert(sinkArgs.end(), {"-u", "nobody"});
    // The address and the listen backlog of 256 are smtp-sink's positional arguments.
    sinkArgs.insert(sinkArgs.end(), {where, "256"});
    pid_t sink = Spawn(sinkArgs);
    // Polls for up to 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && !Listening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (sink < 0 || !Listening(port)) {
        std::printf("smtp-sink did not start on %s\n", where.c_str());
        return 1;
    }

    std::vector<std::string> recipients;
    for (size_t i = 0; i < kRecipients; ++i)
        recipients.push_back("m" + std::to_string(i) + "@sink.test");

    vorna::SmtpClientSettings settings;
    settings.domain = "vorna.test";
    settings.server = "[127.0.0.1]";
    settings.port = port;
    settings.logDetail = 0;

    int status = 0;
    std::printf("one %zu-byte post to %zu recipients, smtp-sink on %s\n", kMessageBytes,
                kRecipients, where.c_str());
    for (size_t batchLimit : {50, 100, 1}) {  // 1: one envelope per recipient
        // Rounds up: 10,000 / 50 = 200 transactions, / 100 = 100, / 1 = 10,000.
        size_t transactions = (kRecipients + batchLimit - 1) / batchLimit;
        // Each side runs several times, alternating; the machine is shared, so the best
        // and the median of the runs are shown.
        std::vector<double> ours;
        std::vector<double> pooled;
        std::vector<double> theirs;
        vorna::BatchResult result;
        size_t pooledDelivered = 0;
        int sourceExit = 0;
        // Each run times the three senders in turn, so machine load affects them alike.
        for (int run = 0; run < kRuns; ++run) {
            // A fresh client for each run, so no session carries over between runs.
            vorna::SmtpClient client(settings);
            auto start = Clock::now();
            result = client.SendViaSMTP("owner@vorna.test", message, recipients, batchLimit);
            ours.push_back(Seconds(Clock::now() - start));

            start = Clock::now();
            pooledDelivered = SendThroughPool(settings, message, recipients, batchLimit);
            pooled.push_back(Seconds(Clock::now() - start));

            start = Clock::now();
            // One session (-s 1), with the same transaction count and recipients per transaction
            // (-r) as ours.
            pid_t source =
                Spawn({kSource, "-s", "1", "-m", std::to_string(transactions), "-r",
                       std::to_string(batchLimit), "-F", messageLf, "-f", "owner@vorna.test", "-t",
                       "member@sink.test", "-M", "vorna.test", where});
            // A failed spawn is recorded as exit -1, which fails the benchmark below.
            sourceExit = source < 0 ? -1 : Wait(source);
            theirs.push_back(Seconds(Clock::now() - start));
            // A shortfall in any run, on any side, sets status to 1.
            if (result.delivered != kRecipients || pooledDelivered != kRecipients ||
                sourceExit != 0)
                status = 1;
        }
        // After sorting, front() is the best time and [kRuns / 2] (index 2 of 5) is the median.
        std::sort(ours.begin(), ours.end());
        std::sort(pooled.begin(), pooled.end());
        std::sort(theirs.begin(), theirs.end());
        // The delivered and failure counts printed are from the last run only.
        std::printf("BatchLimit %3zu: %zu transactions, delivered %zu, failures %zu\n", batchLimit,
                    transactions, result.delivered, result.failures);
        std::printf("  vorna SmtpClient  best %7.3f s  median %7.3f s  (%.1f us per recipient)\n",
                    ours.front(), ours[kRuns / 2], ours.front() * 1e6 / kRecipients);
        std::printf("  vorna pool x%d    best %7.3f s  median %7.3f s  (delivered %zu)\n", kWorkers,
                    pooled.front(), pooled[kRuns / 2], pooledDelivered);
        std::printf("  smtp-source       best %7.3f s  median %7.3f s  (exit %d)\n", theirs.front(),
                    theirs[kRuns / 2], sourceExit);
        // A ratio above 1 means vorna took longer than smtp-source.
        std::printf("  ratio one session best %7.2f    median %7.2f\n",
                    ours.front() / theirs.front(), ours[kRuns / 2] / theirs[kRuns / 2]);
        std::printf("  ratio pool        best %7.2f    median %7.2f\n",
                    pooled.front() / theirs.front(), pooled[kRuns / 2] / theirs[kRuns / 2]);
    }
    rusage usage{};
    // On Linux, ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory of this process: %.1f MB\n", usage.ru_maxrss / 1024.0);

    // The sink is stopped and reaped before the temporary directory is removed.
    kill(sink, SIGTERM);
    Wait(sink);
    std::filesystem::remove_all(dir);
    return status;
}
