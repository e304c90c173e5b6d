// One SMTP connection to one server address and the mail transactions it carries: the
// connection with its greeting, TLS and login make a session; MAIL FROM, RCPT TO and DATA
// make a transaction on it. A session carries any number of transactions one after the
// other (RSET before each later one), pipelined (RFC 2920) when the server offers it.
// A session is used by one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/hand_off.h"
#include "platform/log.h"
#include "text/language.h"
#include "transport/resolver.h"
#include "transport/socket_channel.h"
#include "transport/tls_stream.h"

namespace vorna {

inline constexpr size_t kSmtpAddressSlots = 32;     // server addresses tried per batch
inline constexpr size_t kSmtpAddressLimit = 256;    // sender and recipient addresses
inline constexpr size_t kSmtpBodyBlockSize = 8192;  // message file reads, one flush each
inline constexpr uint32_t kSmtpGreetingTimeoutSeconds = 150;
inline constexpr uint32_t kSmtpReplyTimeoutSeconds = 900;
inline constexpr uint32_t kPopBeforeSmtpTimeoutSeconds = 75;
inline constexpr uint32_t kSmtpQuitTimeoutSeconds = 10;  // an idle session's QUIT
// Commands sent together before their replies are read (a larger batch goes in groups, so
// that neither side can block on a full buffer).
inline constexpr size_t kSmtpPipelineWindow = 100;
inline constexpr uint32_t kDefaultSmtpConnections = 4;
inline constexpr uint32_t kMaxSmtpConnections = 32;
// What an AUTH exchange shows in the log instead of the encoded credentials.
inline constexpr std::string_view kSecretMark = "[credentials hidden]";

// The mechanisms known, in rising order of preference.
enum class SmtpAuthMechanism : uint8_t { kCheat = 0, kPlain = 1, kLogin = 2, kCramMd5 = 3 };
inline constexpr size_t kSmtpAuthMechanismCount = 4;
std::string_view SmtpAuthMechanismName(SmtpAuthMechanism mechanism);

// Opens a connection to address:port within timeoutMs; nullptr and the reason in *error
// on failure. ConnectTcp unless the settings name another (the fuzz target's own peer).
using SmtpConnector = std::function<std::unique_ptr<ChannelStream>(
    const IpAddress& address, uint16_t port, int timeoutMs, std::string* error)>;

struct SmtpClientSettings {
    std::string domain = "localhost";    // the EHLO and HELO argument
    std::string server = "[127.0.0.1]";  // relays: hosts, literals or mail domains (relay_list.h)
    uint32_t port = 25;                  // above 65535: nothing is sent (logged)
    LanguageHandle language;             // of the "SMTPOut." log texts
    bool useSmtpAuth = false;
    bool usePopBeforeSmtp = false;
    IpAddress popBeforeSmtpAddress;  // resolved once when the settings are made
    uint32_t popBeforeSmtpPort = 0;
    std::string userName;  // for SMTP AUTH and the POP3 login alike
    std::string password;
    int logDetail = 1;  // 2 and above: the mail transaction is logged as well
    LogIdentity identity;
    ResolverOptions resolver;
    uint32_t greetingTimeoutSeconds = kSmtpGreetingTimeoutSeconds;
    uint32_t replyTimeoutSeconds = kSmtpReplyTimeoutSeconds;
    uint32_t popTimeoutSeconds = kPopBeforeSmtpTimeoutSeconds;
    SmtpConnector connect;  // empty: TCP
    // STARTTLS or implicit TLS; the certificate must carry the server name.
    TlsSettings tls;
    uint32_t connections = kDefaultSmtpConnections;  // sessions per relay at once
};

// What a session is made with: two settings with the same key make the same session.
std::string SmtpSessionKey(const SmtpClientSettings& settings);

enum class SessionOpening : uint8_t {
    kOpen,         // greeted (and logged in): transactions may follow
    kUnreachable,  // no connection, no greeting, a 4xx greeting or TLS that failed
    kRefused,      // the server refused the login, or it cannot be made safely
    kLocal,        // our own settings forbid it (POP-before-SMTP without TLS): waits
};

struct TransactionOutcome {
    BatchOutcome fates;  // by recipient; waiting unless the server settled it
    // The fault is ours (message file, sender address, settings): no other server helps.
    bool localFailure = false;
    // The connection ended before the end of the message was sent: the server took none
    // of it, and the recipients that wait may go at once through another connection.
    bool lostBeforeData = false;
};

class SmtpSession {
  public:
    // The server's name is the TLS name; settings are copied (the log identity and detail
    // follow each transaction's own, see Send).
    SmtpSession(const SmtpClientSettings& settings, std::string serverName, uint16_t port);
    ~SmtpSession();
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;

    // Connects and greets; the problem for the queue and the log in *problem.
    [[nodiscard]] SessionOpening Open(const IpAddress& address, std::string* problem);
    // One mail transaction; logged with the identity and detail of settings. leading:
    // header bytes sent before the message file's.
    [[nodiscard]] TransactionOutcome Send(const SmtpClientSettings& settings,
                                          std::string_view sender, std::string_view messagePath,
                                          const std::vector<std::string>& batch,
                                          std::string_view leading = {});
    // QUIT and its reply, then the connection is closed; nothing is sent on a lost one.
    void Quit();

    // Open, not lost, nothing left half done: a further transaction may use it.
    bool Usable() const;
    bool Pipelining() const { return pipelining_; }
    size_t Transactions() const { return transactions_; }
    const IpAddress& Address() const { return address_; }
    std::string ServerText() const;

  private:
    class Dialogue;
    std::unique_ptr<Dialogue> dialogue_;
    IpAddress address_;
    bool pipelining_ = false;
    size_t transactions_ = 0;
};

// What no server can help with, checked before any session is taken: a sender address that
// cannot be sent (every recipient refused), a message file that cannot be read (every
// recipient waits). Logged; nothing when the batch may go.
std::optional<TransactionOutcome> RefusedBeforeSending(const SmtpClientSettings& settings,
                                                       std::string_view sender,
                                                       std::string_view messagePath,
                                                       size_t recipients);

// An address goes into a command line: it must not be able to end the line or carry
// another command, and it is not cut (a cut address would reach somebody else).
bool IsSendableAddress(std::string_view address);

}  // namespace vorna
