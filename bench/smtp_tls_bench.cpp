// The SMTP client over STARTTLS against plain: one 4 KB post to 10,000 recipients in
// batches of 50 (200 connections, each with its own handshake and certificate check)
// into one aiosmtpd server on 127.0.0.1 that offers STARTTLS; the plain runs ignore the
// offer. Prints best and median wall time of each and the ratio.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/smtp_client.h"

// Declared here so that Spawn can hand the benchmark's own environment to openssl and to the
// Python server.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// 10,000 recipients in batches of kBatchLimit make 10,000 / 50 = 200 SMTP sessions per timed run.
constexpr size_t kRecipients = 10000;
constexpr size_t kBatchLimit = 50;
constexpr size_t kMessageBytes = 4096;
// Kept odd so that kRuns / 2 is the true middle of the sorted times: with 3 runs, index 1.
constexpr int kRuns = 3;

// Runs argv[0] by its full path, since posix_spawn does no PATH search. Both children append
// stdout and stderr to the one log file. Returns -1 when the spawn fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // This must come after the addopen action: actions run in order, so stderr is pointed at the
    // file just opened on stdout.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, and pid may then be unset, so it is
    // forced to -1.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and returns its exit code, or -1 when it was ended by a signal.
int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    // The pid in the name keeps runs that happen at the same time in separate directories.
    fs::path dir = fs::temp_directory_path() / ("vorna-tls-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "capture");
    std::string log = (dir / "output").string();
    std::string cert = (dir / "server.pem").string();
    std::string key = (dir / "server.key").string();
    pid_t openssl =
        Spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
               "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
              log);
    if (openssl < 0 || Wait(openssl) != 0) {
        std::printf("the openssl program could not make a certificate\n");
        return 1;
    }
    std::string ready = (dir / "ready").string();
    pid_t server =
        Spawn({"/usr/bin/python3", VORNA_SOURCE_DIR "/tests/support/smtp_capture_server.py",
               "--dir", (dir / "capture").string(), "--ready-file", ready, "--tls", "starttls",
               "--cert", cert, "--key", key},
              log);
    // Polls every 20 ms, up to 500 times, which waits at most about 10 s for the server to write
    // its ready file.
    for (int i = 0; i < 500 && !fs::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (server < 0 || !fs::exists(ready)) {
        std::printf("aiosmtpd (python3-aiosmtpd) did not start\n");
        return 1;
    }
    unsigned port = 0;
    // The ready file holds the port the server listens on.
    std::ifstream(ready) >> port;

    std::string message = (dir / "post.msg").string();
    {
        std::string text = "From: owner@vorna.test\r\nSubject: benchmark post\r\n\r\n";
        while (text.size() < kMessageBytes) text += std::string(72, 'a') + "\r\n";
        std::ofstream(message, std::ios::binary) << text;
    }
    std::vector<std::string> recipients;
    for (size_t i = 0; i < kRecipients; ++i)
        recipients.push_back("m" + std::to_string(i) + "@sink.test");

    vorna::SmtpClientSettings settings;
    settings.domain = "vorna.test";
    // A bracketed address literal, so no name lookup is part of the timing.
    settings.server = "[127.0.0.1]";
    settings.port = port;
    settings.logDetail = 0;
    settings.tls.caFile = cert;  // the self-signed certificate is its own anchor

    int status = 0;
    std::vector<double> plain;
    std::vector<double> tls;
    std::printf("one %zu-byte post to %zu recipients in batches of %zu, aiosmtpd on port %u\n",
                kMessageBytes, kRecipients, kBatchLimit, port);
    for (int run = 0; run < kRuns; ++run) {
        // Both modes run inside each round, so plain and STARTTLS see the same machine conditions.
        for (vorna::TlsMode mode : {vorna::TlsMode::kOff, vorna::TlsMode::kStartTls}) {
            settings.tls.mode = mode;
            // A new client is built for each mode so that it takes the changed TLS mode. It is
            // built before the clock starts.
            vorna::SmtpClient client(settings);
            auto start = Clock::now();
            vorna::BatchResult result =
                client.SendViaSMTP("owner@vorna.test", message, recipients, kBatchLimit);
            (mode == vorna::TlsMode::kOff ? plain : tls).push_back(Seconds(Clock::now() - start));
            // A short delivery only sets the exit status; the timings are still recorded and
            // printed.
            if (result.delivered != kRecipients) status = 1;
        }
        fs::remove_all(dir / "capture");  // the server writes every message
        fs::create_directories(dir / "capture");
    }
    // After sorting, front() is the best time and [kRuns / 2] the median.
    std::sort(plain.begin(), plain.end());
    std::sort(tls.begin(), tls.end());
    std::printf("  plain     best %7.3f s  median %7.3f s\n", plain.front(), plain[kRuns / 2]);
    std::printf("  STARTTLS  best %7.3f s  median %7.3f s\n", tls.front(), tls[kRuns / 2]);
    // A ratio above 1 is how many times slower STARTTLS is than plain.
    std::printf("  ratio     best %7.2f    median %7.2f\n", tls.front() / plain.front(),
                tls[kRuns / 2] / plain[kRuns / 2]);
    if (status != 0) std::printf("not every recipient was delivered\n");

    // The server is stopped and reaped before its directory is removed.
    kill(server, SIGTERM);
    Wait(server);
    fs::remove_all(dir);
    return status;
}
