// Postfix's smtp-sink as a test peer: a fast SMTP server that offers PIPELINING, takes
// every message and counts, on its standard output, the sessions that ended, the QUITs and
// the messages ("-c").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/test_support.h"

namespace vorna::test {

inline constexpr const char* kSmtpSinkProgram = "/usr/sbin/smtp-sink";

struct SinkCounts {
    int sessions = 0;  // ended
    int quits = 0;
    int messages = 0;
};

class SmtpSink {
  public:
    SmtpSink() = default;
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    // Starts it on a free port of 127.0.0.1 and waits until it listens; false when the
    // program is missing or did not come up.
    bool Start();
    uint16_t Port() const { return port_; }
    SinkCounts Counts() const;
    // Polls until the sessions that ended reach the count; the counts then (or at the end
    // of the time).
    SinkCounts WaitForSessions(int sessions,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    TempDir dir_;
    ChildProcess process_;
    uint16_t port_ = 0;
};

}  // namespace vorna::test
