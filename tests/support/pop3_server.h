// A real POP3 server for tests: Dovecot (dovecot-pop3d) with a private configuration in a
// temporary directory, on a free port of 127.0.0.1, knowing one user.
#pragma once

#include <cstdint>
#include <string>

#include "support/test_support.h"

namespace vorna::test {

class DovecotPop3 {
  public:
    DovecotPop3() = default;
    ~DovecotPop3();
    DovecotPop3(const DovecotPop3&) = delete;
    DovecotPop3& operator=(const DovecotPop3&) = delete;

    // Starts Dovecot and waits until it takes connections; false (reason in Log) if not.
    bool Start(const std::string& user, const std::string& password);
    uint16_t Port() const { return port_; }
    // Dovecot's own log: "Login: user=<...>" for every successful login.
    std::string Log() const;
    std::string LogPath() const { return dir_ / "dovecot.log"; }

  private:
    TempDir dir_;
    ChildProcess process_;
    uint16_t port_ = 0;
};

}  // namespace vorna::test
