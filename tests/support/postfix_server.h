// A private Postfix instance for the test beside Postfix: its own configuration, queue and
// log in a temporary directory, SMTP on a free port of 127.0.0.1, a pipe transport for the
// list addresses and a relay host for everything else. Postfix's master needs root and
// the "postfix" user; where that is missing, Start says why and the test is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorna::test {

struct PostfixOptions {
    std::string domain = "lists.example.org";  // relayed to the pipe transport
    std::vector<std::string> pipeAddresses;    // addresses of that domain sent to the pipe
    std::string pipeUser = "nobody";
    std::string pipeArgv;                      // the command, with ${user} and ${sender}
    std::vector<std::string> pipeEnvironment;  // "NAME=value" passed to the command
    uint16_t relayPort = 0;                    // all other mail goes to [127.0.0.1]:relayPort
};

class PostfixServer {
  public:
    PostfixServer() = default;
    ~PostfixServer();
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;

    // Empty when this machine can run a private Postfix, else the reason.
    static std::string WhyNotAvailable();
    // Starts the instance; false with the reason in Problem().
    bool Start(const PostfixOptions& options);
    void Stop();
    uint16_t Port() const { return port_; }
    std::string Problem() const { return problem_; }
    std::string Log() const;

  private:
    TempDir dir_;
    uint16_t port_ = 0;
    bool running_ = false;
    std::string problem_;
};

}  // namespace vorna::test
