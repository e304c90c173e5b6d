// A real SMTP server for tests: tests/support/smtp_capture_server.py (aiosmtpd) run as a
// child process on a free port of the loopback network, capturing every transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorna::test {

struct CaptureOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: a free one
    std::vector<std::string> refuseRecipients;     // answered 550
    std::vector<std::string> deferRecipientsOnce;  // answered 451 once, then accepted
    bool refuseEhlo = false;
    std::optional<std::string> authLine;  // the mechanisms of the EHLO AUTH line
    std::string user = "vorna";
    std::string password = "s3cret pass";
    bool silent = false;   // accept connections and never answer
    std::string stallAt;   // "RCPT" or "DATA" (the end of the message): no reply from there on
    std::string tls;       // "starttls" (offered) or "implicit" (port 465 style); empty: none
    std::string certFile;  // the server's certificate and key for tls
    std::string keyFile;
    bool dropInHandshake = false;  // close each connection when the client's hello arrives
    int dataDelayMs = 0;           // a slow relay: the reply to each message comes this late
    bool pipelining = false;       // offer PIPELINING in the EHLO reply
    int dropAfter = 0;  // close each connection right after its Nth accepted message (0: never)
};

struct CapturedMessage {
    std::string sender;
    std::vector<std::string> recipients;
    std::string data;  // as received, dot-stuffing removed
};

class SmtpCaptureServer {
  public:
    SmtpCaptureServer();
    ~SmtpCaptureServer();
    SmtpCaptureServer(const SmtpCaptureServer&) = delete;
    SmtpCaptureServer& operator=(const SmtpCaptureServer&) = delete;

    // Starts the server and waits until it listens; false (and the reason in Output) when
    // it did not come up.
    bool Start(const CaptureOptions& options);
    uint16_t Port() const { return port_; }
    std::string Output() const;

    // "<connection> <COMMAND> <argument>" per command received, in order.
    std::vector<std::string> Transcript() const;
    // The commands of one connection (numbered from 1), without the number.
    std::vector<std::string> Commands(int connection) const;
    int Connections() const;
    std::vector<CapturedMessage> Messages() const;
    // Commands that arrived with further commands already waiting behind them (the client
    // did not wait for the reply): "<connection> <COMMAND>".
    std::vector<std::string> CommandsAhead() const;
    // Connections open now, and the most that were open at one time.
    int OpenConnections() const;
    int MostConnectionsAtOnce() const;

  private:
    TempDir dir_;
    ChildProcess process_;
    uint16_t port_ = 0;
};

}  // namespace vorna::test
