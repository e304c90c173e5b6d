// Settings of the mail transport (remote mode), taken from the settings snapshot: the SMTP
// server and its authentication, the POP3 server, the own mail domain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings/global_settings.h"
#include "text/language.h"
#include "transport/pop3_client.h"
#include "transport/resolver.h"
#include "transport/tls_stream.h"

namespace vorna {

inline constexpr uint32_t kDefaultSmtpPort = 25;
inline constexpr uint32_t kDefaultPopPort = 110;

struct SmtpSettings {
    std::string domain = "localhost";
    std::string server = "[127.0.0.1]";
    uint32_t port = kDefaultSmtpPort;
    LanguageHandle language;
    bool useSmtpAuth = false;
    bool usePopBeforeSmtp = false;
    std::string popBeforeSmtpServer;
    IpAddress popBeforeSmtpAddress;  // looked up when the settings are taken
    uint32_t popBeforeSmtpPort = 0;
    std::string userName;
    std::string password;
    TlsSettings tls;
    uint32_t connections = 4;  // sessions per relay at once
};

SmtpSettings SmtpSettingsOf(const GlobalSettings& settings);
// SMTPTLS or POPTLS with TLSVerify and TLSCAFile.
TlsSettings SmtpTlsOf(const GlobalSettings& settings);
TlsSettings PopTlsOf(const GlobalSettings& settings);
// The POP3 server of the settings, checked. When the check says it is not usable, the
// caller writes its text on the console and stops the program with its exit code (9).
POPServerCheck CheckPOPServer(const GlobalSettings& settings, POPServer& server);
// The name server the transport asks (the SMTP client's MX look-ups and the DMARC
// look-ups alike): NameServer, else the system's resolver.
ResolverOptions ResolverOptionsOf(const GlobalSettings& settings);
// Of the snapshot the calling thread sees.
SmtpSettings CurrentSmtpSettings();
// The checked POP3 server, for the POP3 client's settings.
POPServer CurrentPOPServer();
TlsSettings CurrentPopTls();

}  // namespace vorna
