// smtp-sink as a test peer; see smtp_sink.h.
#include "support/smtp_sink.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "support/loopback_peer.h"

namespace vorna::test {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);

// Whether a socket listens on the port, from the kernel's table: a probe connection would
// count as a session of the sink.
bool Listening(uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string table = ReadFile("/proc/net/tcp");
    for (size_t at = table.find(local); at != std::string::npos; at = table.find(local, at + 1)) {
        // "local_address rem_address st": the state follows the remote address.
        size_t state = table.find(' ', table.find(' ', at) + 1);
        if (state != std::string::npos && table.compare(state + 1, 2, "0A") == 0) return true;
    }
    return false;
}

}  // namespace

SmtpSink::~SmtpSink() {
    if (process_.Signal(SIGTERM)) (void)process_.WaitForExit(std::chrono::seconds(5));
}

bool SmtpSink::Start() {
    if (access(kSmtpSinkProgram, X_OK) != 0) return false;
    port_ = FreeLoopbackPort();
    std::vector<std::string> argv{kSmtpSinkProgram, "-c"};
    if (geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
    argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port_), "64"});
    if (!process_.Start(argv, dir_.Path(), {}, dir_ / "output")) return false;
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!Listening(port_)) {
        if (!process_.Running() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

SinkCounts SmtpSink::Counts() const {
    // "\rsess=N quit=N mesg=N", rewritten after every session end, QUIT and message.
    std::string output = ReadFile(dir_ / "output");
    SinkCounts counts;
    size_t at = output.rfind("sess=");
    if (at != std::string::npos)
        (void)std::sscanf(output.c_str() + at, "sess=%d quit=%d mesg=%d", &counts.sessions,
                          &counts.quits, &counts.messages);
    return counts;
}

SinkCounts SmtpSink::WaitForSessions(int sessions, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    SinkCounts counts = Counts();
    while (counts.sessions < sessions && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        counts = Counts();
    }
    return counts;
}

}  // namespace vorna::test
