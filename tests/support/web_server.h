// vorna-web as the tests run it: the built program in a data directory on a free port of
// 127.0.0.1, and a plain HTTP/1.1 client that sends requests byte for byte as written (so
// a test can send what no well-behaved client would).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorna::test {

struct HttpReply {
    int status = 0;                              // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case; the last of a name
    std::string body;
    std::string Header(const std::string& lowerName) const {
        auto found = headers.find(lowerName);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Sends the bytes to the port of 127.0.0.1 and reads the answer until the server closes.
HttpReply RawHttp(uint16_t port, const std::string& request,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
// GET of the target as sent ("Connection: close").
HttpReply HttpGet(uint16_t port, const std::string& target,
                  const std::vector<std::string>& extraFields = {});
// POST of a form body (application/x-www-form-urlencoded unless a type is given).
HttpReply HttpPost(uint16_t port, const std::string& target, const std::string& body,
                   const std::string& contentType = "application/x-www-form-urlencoded");

class WebServerProcess {
  public:
    WebServerProcess() = default;
    ~WebServerProcess();
    // Starts vorna-web in the directory with the arguments after --listen; false when it
    // did not say where it listens within the time.
    bool Start(const std::string& dataDirectory, const std::vector<std::string>& arguments = {},
               const std::map<std::string, std::string>& environment = {});
    bool Stop();  // SIGTERM, and a clean exit
    uint16_t Port() const { return port_; }
    std::string Output() const;

  private:
    ChildProcess process_;
    std::string outputFile_;
    uint16_t port_ = 0;
};

}  // namespace vorna::test
