// A proxy on 127.0.0.1 in front of a real server that closes every connection on which
// nothing has passed for a while, as a POP3 server that drops idle sessions does (RFC 1939
// allows it after ten minutes; the tests use seconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace vorna::test {

class IdleDroppingProxy {
  public:
    IdleDroppingProxy(uint16_t upstreamPort, std::chrono::milliseconds idleLimit);
    ~IdleDroppingProxy();  // closes every connection and joins its threads
    IdleDroppingProxy(const IdleDroppingProxy&) = delete;
    IdleDroppingProxy& operator=(const IdleDroppingProxy&) = delete;

    uint16_t Port() const;
    int Connections() const;
    // Connections closed by the proxy for being idle.
    int Dropped() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vorna::test
