// A man in the middle for TLS downgrade tests: a proxy on 127.0.0.1 in front of a real
// server that deletes the STARTTLS (SMTP) or STLS (POP3) offer from the server's replies
// and keeps a copy of every byte the client sends, so a test can tell whether a password
// crossed it in clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorna::test {

class StartTlsStripper {
  public:
    enum class Protocol { kSmtp, kPop3 };

    // Listens on a free port of 127.0.0.1 and relays each connection to upstreamPort.
    StartTlsStripper(Protocol protocol, uint16_t upstreamPort);
    ~StartTlsStripper();  // closes every connection and joins its threads
    StartTlsStripper(const StartTlsStripper&) = delete;
    StartTlsStripper& operator=(const StartTlsStripper&) = delete;

    uint16_t Port() const;
    // Everything clients sent through the proxy so far.
    std::string ClientBytes() const;
    // How many offers were deleted so far.
    int Deleted() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vorna::test
