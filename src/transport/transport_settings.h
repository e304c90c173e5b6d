// Settings of the mail transport (remote mode), pushed by the global settings at every
// load: the SMTP server and its authentication, the POP3 server, the own mail domain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/language.h"
#include "transport/pop3_client.h"
#include "transport/resolver.h"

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
    IPv4Address popBeforeSmtpAddress = 0;  // looked up once, when the settings are applied
    uint32_t popBeforeSmtpPort = 0;
    std::string userName;
    std::string password;
};

struct PopSettings {
    std::string server = "[127.0.0.1]";
    uint32_t port = kDefaultPopPort;
    LanguageHandle language;
};

void SetMailDomain(std::string_view domain);
void SetSMTPServer(std::string_view server, uint32_t port, LanguageHandle language);
// AuthOption 1 is SMTP AUTH, 2 POP-before-SMTP, anything else neither. The POP server's
// address is looked up here (for option 2), not before each connection.
void SetAuthentication(uint32_t option, std::string_view popServer, uint32_t popPort,
                       std::string_view userName, std::string_view password);
// Stores and checks the POP3 server. When the result is not usable the caller writes its
// text on the console and stops the program with its exit code (9).
POPServerCheck SetPOPServer(std::string_view server, uint32_t port, LanguageHandle language);

SmtpSettings CurrentSmtpSettings();
PopSettings CurrentPopSettings();
// The checked server of the last SetPOPServer, for the POP3 client's settings.
POPServer CurrentPOPServer();

}  // namespace vorna
