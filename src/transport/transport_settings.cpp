// Transport settings; see transport_settings.h.
#include "transport/transport_settings.h"

#include <mutex>

namespace vorna {

namespace {

constexpr size_t kNameLimit = 256;
constexpr size_t kPasswordLimit = 32;

std::mutex settingsMutex;
SmtpSettings smtp;
PopSettings pop;
POPServer popServer;

std::string Cut(std::string_view text, size_t limit) {
    return std::string(text.substr(0, limit));
}

}  // namespace

void SetMailDomain(std::string_view domain) {
    std::lock_guard<std::mutex> hold(settingsMutex);
    smtp.domain = Cut(domain, kNameLimit);
}

void SetSMTPServer(std::string_view server, uint32_t port, LanguageHandle language) {
    std::lock_guard<std::mutex> hold(settingsMutex);
    smtp.server = Cut(server, kNameLimit);
    smtp.port = port;
    smtp.language = std::move(language);
}

void SetAuthentication(uint32_t option, std::string_view popServer, uint32_t popPort,
                       std::string_view userName, std::string_view password) {
    std::string serverName = Cut(popServer, kNameLimit);
    // Looked up outside the lock: a slow name server must not hold up the senders.
    IPv4Address address = option == 2 ? Resolver().HostAddress(serverName) : 0;
    std::lock_guard<std::mutex> hold(settingsMutex);
    smtp.useSmtpAuth = option == 1;
    smtp.usePopBeforeSmtp = option == 2;
    smtp.popBeforeSmtpServer = serverName;
    smtp.popBeforeSmtpAddress = address;
    smtp.popBeforeSmtpPort = popPort;
    smtp.userName = Cut(userName, kNameLimit);
    smtp.password = Cut(password, kPasswordLimit);
}

POPServerCheck SetPOPServer(std::string_view server, uint32_t port, LanguageHandle language) {
    std::lock_guard<std::mutex> hold(settingsMutex);
    pop.server = Cut(server, kNameLimit);
    pop.port = port;
    pop.language = language;
    return SetPOPServer(popServer, server, port, std::move(language));
}

SmtpSettings CurrentSmtpSettings() {
    std::lock_guard<std::mutex> hold(settingsMutex);
    return smtp;
}

PopSettings CurrentPopSettings() {
    std::lock_guard<std::mutex> hold(settingsMutex);
    return pop;
}

POPServer CurrentPOPServer() {
    std::lock_guard<std::mutex> hold(settingsMutex);
    return popServer;
}

}  // namespace vorna
