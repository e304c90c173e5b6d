// SMTP client of remote mode: every batch of recipients goes through the one configured
// server in one mail transaction (EHLO or HELO, optional SMTP AUTH or POP-before-SMTP
// login, MAIL FROM, RCPT TO each, DATA), trying the server's addresses in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
    std::string server = "[127.0.0.1]";  // a host, an address literal or a mail domain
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
};

struct BatchResult {
    size_t delivered = 0;  // recipients the server accepted the message for
    size_t failures = 0;   // recipients it was not delivered to
};

class SmtpClient {
  public:
    explicit SmtpClient(SmtpClientSettings settings);

    // The recipients in batches of at most batchLimit (0: all in one), one transaction each.
    [[nodiscard]] BatchResult SendViaSMTP(std::string_view sender, std::string_view messagePath,
                                          const std::vector<std::string>& recipients,
                                          size_t batchLimit);
    // One batch: the server name is resolved (MX first) and its addresses are tried in
    // order until one accepts a recipient. The recipients accepted; 0 when none was.
    [[nodiscard]] size_t SendToServer(std::string_view sender, std::string_view messagePath,
                                      const std::vector<std::string>& batch);
    // The same over given addresses (a none entry ends the list).
    [[nodiscard]] size_t SendToAddresses(std::string_view sender, std::string_view messagePath,
                                         const std::vector<std::string>& batch,
                                         const std::vector<IpAddress>& addresses);
    // As SendToServer and SendToAddresses, with each recipient's fate: delivered, refused
    // for good (a 5xx reply), or waiting (no connection, a 4xx reply, a lost connection).
    [[nodiscard]] BatchOutcome DeliverBatch(std::string_view sender, std::string_view messagePath,
                                            const std::vector<std::string>& batch);
    [[nodiscard]] BatchOutcome DeliverBatchTo(std::string_view sender, std::string_view messagePath,
                                              const std::vector<std::string>& batch,
                                              const std::vector<IpAddress>& addresses);

    const SmtpClientSettings& Settings() const { return settings_; }

  private:
    SmtpClientSettings settings_;
};

// The settings pushed by the global settings load (transport_settings.h) as a client's
// settings, for the given log detail and identity.
SmtpClientSettings CurrentSmtpClientSettings(int logDetail, const LogIdentity& identity);

// The remote sender the hand-off uses in remote mode: each batch in one transaction
// through a client made from the settings snapshot.
class SmtpRemoteSender : public RemoteSender {
  public:
    BatchOutcome SendBatch(std::string_view sender, std::string_view messagePath,
                           const AddressBatch& batch, int logDetail,
                           const LogIdentity& identity) override;
};

}  // namespace vorna
