// TLS beneath the socket channel: a client ChannelStream (OpenSSL) laid over a connected
// plain stream, for implicit TLS at connect time and for STARTTLS/STLS in the middle of a
// dialogue. The server's certificate is checked against the system's trusted
// certificates (or a file of our own) and the server's host name or address literal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "settings/global_settings.h"
#include "transport/socket_channel.h"

namespace vorna {

// The TLS settings of one kind of connection (SMTP or POP3).
struct TlsSettings {
    TlsMode mode = TlsMode::kStartTls;
    bool verify = true;  // certificate chain and host name must check out
    std::string caFile;  // configured name; empty: the system's trusted certificates
    // ClearTextLogin: a password may go over a plain connection when the server offers no
    // STARTTLS/STLS. Off by default, since a man in the middle can delete the offer.
    bool clearTextLogin = false;
};

// Whether a password may be sent over a connection without TLS: when the operator chose
// plain connections ("off") or allowed it explicitly (ClearTextLogin).
bool PasswordMayGoWithoutTls(const TlsSettings& tls);

struct TlsClientOptions {
    // The name the certificate must carry; an address literal ("127.0.0.1" or
    // "[127.0.0.1]") must appear as an IP address instead. Also sent as SNI when a name.
    std::string serverName;
    bool verify = true;
    std::string caFile;
    int timeoutMs = static_cast<int>(kChannelDefaultTimeoutSeconds * 1000);  // the handshake
};

// Runs the client handshake over plain within options.timeoutMs. The TLS stream on
// success (it owns plain from then on); nullptr on failure, with OpenSSL's reason (or the
// certificate check's) in *error, and plain closed.
[[nodiscard]] std::unique_ptr<ChannelStream> StartTls(std::unique_ptr<ChannelStream> plain,
                                                      const TlsClientOptions& options,
                                                      std::string* error);

// For the warning about a password sent over a plain connection: true the first time a
// server key (for example "SMTP [127.0.0.1]:25") is given in this process.
bool FirstClearTextLogin(std::string_view serverKey);

}  // namespace vorna
