#include "support/web_server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include "support/loopback_peer.h"

namespace vorna::test {

HttpReply RawHttp(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
    HttpReply reply;
    int fd = ConnectLoopback(port);
    if (fd < 0) return reply;
    std::string text;
    if (SendAllBytes(fd, request)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        for (;;) {
            // The remaining time is recomputed on each pass, so the whole read stays within limit
            // however slowly the data arrives.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    size_t end = text.find("\r\n\r\n");
    // A reply that does not start with a status line, or lacks the blank line ending the head,
    // gives status 0 even if bytes came.
    if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return reply;
    // In "HTTP/1.1 404 Not Found", offsets 9 to 11 hold "404".
    reply.status = std::atoi(text.substr(9, 3).c_str());
    size_t line = text.find("\r\n") + 2;
    while (line < end) {
        size_t next = text.find("\r\n", line);
        std::string field = text.substr(line, next - line);
        size_t colon = field.find(':');
        if (colon != std::string::npos) {
            std::string name = field.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t start = field.find_first_not_of(' ', colon + 1);
            // A later field of the same name overwrites the earlier one. Leading blanks of the
            // value are dropped and trailing ones kept; lines without a colon are skipped.
            reply.headers[name] = start == std::string::npos ? "" : field.substr(start);
        }
        line = next + 2;
    }
    // The body is the rest of the reply as received, neither cut to Content-Length nor unchunked.
    reply.body = text.substr(end + 4);
    return reply;
}

HttpReply HttpGet(uint16_t port, const std::string& target,
                  const std::vector<std::string>& extraFields) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string& field : extraFields) request += field + "\r\n";
    return RawHttp(port, request + "\r\n");
}

HttpReply HttpPost(uint16_t port, const std::string& target, const std::string& body,
                   const std::string& contentType) {
    return RawHttp(port, "POST " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: " +
                             contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
}

// Stops only a server whose port was learned and that was not stopped yet. A child whose Start
// failed is killed by the ChildProcess destructor instead.
WebServerProcess::~WebServerProcess() {
    if (port_ != 0) (void)Stop();
}

bool WebServerProcess::Start(const std::string& dataDirectory,
                             const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment) {
    outputFile_ = dataDirectory + "/vorna-web.out";
    std::vector<std::string> argv = {BuiltProgram("vorna-web"), "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!process_.Start(argv, dataDirectory, environment, outputFile_)) return false;
    const std::string marker = "vorna-web listens on 127.0.0.1 port ";
    if (!WaitForText(outputFile_, marker)) return false;
    std::string output = ReadFile(outputFile_);
    size_t at = output.find(marker);
    // atoi stops at the first non-digit, so "port 41234\n" gives 41234.
    port_ = static_cast<uint16_t>(std::atoi(output.c_str() + at + marker.size()));
    return port_ != 0;
}

bool WebServerProcess::Stop() {
    // Cleared first so the destructor does not stop the server a second time, even when signalling
    // fails.
    port_ = 0;
    if (!process_.Signal(SIGTERM)) return false;
    // Only exit code 0 within 15 seconds counts as success; death by a signal or a time-out gives
    // false.
    return process_.WaitForExit(std::chrono::seconds(15)) == std::optional<int>(0);
}

std::string WebServerProcess::Output() const {
    return ReadFile(outputFile_);
}

}  // namespace vorna::test
