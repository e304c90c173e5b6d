// The capturing SMTP server for tests; see smtp_capture.h.
#include "support/smtp_capture.h"

#include <csignal>
#include <sstream>
#include <thread>

namespace vorna::test {

namespace {

// How long Start waits for the ready file before giving up.
constexpr auto kStartLimit = std::chrono::seconds(15);

// Splits on '\n'. A trailing newline adds no empty last line, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

SmtpCaptureServer::SmtpCaptureServer() = default;

SmtpCaptureServer::~SmtpCaptureServer() {
    // Waits up to 5 seconds for exit only when Signal reports success; the wait's result is
    // discarded.
    if (process_.Signal(SIGTERM)) (void)process_.WaitForExit(std::chrono::seconds(5));
}

bool SmtpCaptureServer::Start(const CaptureOptions& options) {
    // Each option becomes a command-line flag of the Python server. Host, port, directory, ready
    // file, user and password are always passed; the rest only when set.
    std::vector<std::string> argv{
        "/usr/bin/python3",
        std::string(VORNA_SOURCE_DIR) + "/tests/support/smtp_capture_server.py",
        "--host",
        options.host,
        "--port",
        std::to_string(options.port),
        "--dir",
        dir_.Path(),
        "--ready-file",
        dir_ / "ready",
        "--user",
        options.user,
        "--password",
        options.password};
    // Each address gets its own flag pair, so the lists may hold several.
    for (const std::string& refused : options.refuseRecipients) {
        argv.push_back("--refuse-rcpt");
        argv.push_back(refused);
    }
    for (const std::string& deferred : options.deferRecipientsOnce) {
        argv.push_back("--defer-rcpt-once");
        argv.push_back(deferred);
    }
    if (options.refuseEhlo) argv.push_back("--refuse-ehlo");
    if (options.authLine) {
        argv.push_back("--auth");
        argv.push_back(*options.authLine);
    }
    if (options.silent) argv.push_back("--silent");
    // Certificate and key are passed only together with a non-empty tls mode.
    if (!options.tls.empty()) {
        argv.insert(argv.end(),
                    {"--tls", options.tls, "--cert", options.certFile, "--key", options.keyFile});
    }
    if (options.dropInHandshake) argv.push_back("--drop-in-handshake");
    if (options.dataDelayMs > 0) {
        argv.push_back("--data-delay-ms");
        argv.push_back(std::to_string(options.dataDelayMs));
    }
    if (options.pipelining) argv.push_back("--pipelining");
    if (options.dropAfter > 0) {
        argv.push_back("--drop-after");
        argv.push_back(std::to_string(options.dropAfter));
    }
    if (!options.stallAt.empty()) {
        argv.push_back("--stall");
        argv.push_back(options.stallAt);
    }
    // The child's output goes to dir_/output, which Output reads back when starting fails.
    if (!process_.Start(argv, dir_.Path(), {}, dir_ / "output")) return false;
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // The server creates the ready file once it listens. Polling every 20 ms stops early if the
    // child exits or kStartLimit passes.
    while (!Exists(dir_ / "ready")) {
        if (!process_.Running() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The ready file holds the port actually bound, which matters when options.port is 0. stoul
    // throws on a non-numeric file.
    port_ = static_cast<uint16_t>(std::stoul(ReadFile(dir_ / "ready")));
    return true;
}

std::string SmtpCaptureServer::Output() const {
    return ReadFile(dir_ / "output");
}

std::vector<std::string> SmtpCaptureServer::Transcript() const {
    return Lines(ReadFile(dir_ / "transcript.log"));
}

std::vector<std::string> SmtpCaptureServer::Commands(int connection) const {
    std::vector<std::string> commands;
    // The prefix includes the space, so connection 1 does not match "10 MAIL ..." lines of
    // connection 10.
    std::string prefix = std::to_string(connection) + " ";
    for (const std::string& line : Transcript()) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            commands.push_back(line.substr(prefix.size()));
    }
    return commands;
}

int SmtpCaptureServer::Connections() const {
    int most = 0;
    // stoi reads each line's leading connection number and stops at the space. The highest seen is
    // returned, or 0 for an empty transcript.
    for (const std::string& line : Transcript()) most = std::max(most, std::stoi(line));
    return most;
}

std::vector<CapturedMessage> SmtpCaptureServer::Messages() const {
    std::vector<CapturedMessage> messages;
    // Messages are numbered files 1.envelope, 2.envelope and so on. The scan stops at the first
    // missing number, so a gap hides later messages.
    for (int n = 1; Exists(dir_ / (std::to_string(n) + ".envelope")); ++n) {
        std::vector<std::string> envelope =
            Lines(ReadFile(dir_ / (std::to_string(n) + ".envelope")));
        CapturedMessage message;
        if (!envelope.empty()) {
            // The envelope's first line is the sender and each further line a recipient. An empty
            // envelope leaves both empty.
            message.sender = envelope.front();
            message.recipients.assign(envelope.begin() + 1, envelope.end());
        }
        message.data = ReadFile(dir_ / (std::to_string(n) + ".data"));
        messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<std::string> SmtpCaptureServer::CommandsAhead() const {
    return Lines(ReadFile(dir_ / "ahead.log"));
}

int SmtpCaptureServer::OpenConnections() const {
    std::vector<std::string> events = Lines(ReadFile(dir_ / "connections.log"));
    // Each event line holds a count from its third character on; the last line gives the count
    // now, and an empty log gives 0.
    return events.empty() ? 0 : std::stoi(events.back().substr(2));
}

int SmtpCaptureServer::MostConnectionsAtOnce() const {
    int most = 0;
    // The largest count on any line is the peak.
    for (const std::string& event : Lines(ReadFile(dir_ / "connections.log")))
        most = std::max(most, std::stoi(event.substr(2)));
    return most;
}

}  // namespace vorna::test
