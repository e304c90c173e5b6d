// A private dnsmasq on a free port of 127.0.0.1 for tests that need a real name server:
// answers only for the records given (the names under "test" that it does not hold are
// NXDOMAIN), logs every query it is asked, and is stopped with the object.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"
#include "transport/resolver.h"

namespace vorna::test {

class PrivateNameServer {
  public:
    PrivateNameServer() = default;
    ~PrivateNameServer();
    PrivateNameServer(const PrivateNameServer&) = delete;
    PrivateNameServer& operator=(const PrivateNameServer&) = delete;

    // Starts it in the directory with the records ("--txt-record=...", "--host-record=...");
    // it answers probeName before this returns. False with the reason on failure.
    [[nodiscard]] bool Start(const std::string& directory, const std::vector<std::string>& records,
                             const std::string& probeName, std::string* failure);
    // Stops it now (a name server that went away).
    [[nodiscard]] bool Stop();
    // Options that ask it (short time-outs).
    ResolverOptions Options() const;
    // How often it was asked for name (any type) so far.
    int Queries(const std::string& name) const;
    std::string Log() const;

  private:
    ChildProcess process_;
    std::string log_;
    uint16_t port_ = 0;
};

}  // namespace vorna::test
