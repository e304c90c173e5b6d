// Transport settings; see transport_settings.h.
#include "transport/transport_settings.h"

namespace vorna {

namespace {

constexpr size_t kNameLimit = 256;
constexpr size_t kServerLimit = 512;  // a list of relays: never cut inside one
constexpr size_t kPasswordLimit = 32;

// substr clamps at the end of the text, so shorter text is kept whole; the limit counts bytes.
std::string Cut(std::string_view text, size_t limit) {
    return std::string(text.substr(0, limit));
}

}  // namespace

SmtpSettings SmtpSettingsOf(const GlobalSettings& settings) {
    SmtpSettings smtp;
    smtp.domain = Cut(settings.mailDomain, kNameLimit);
    smtp.server = Cut(settings.smtpServer, kServerLimit);
    smtp.port = settings.smtpPort;
    smtp.connections = settings.smtpConnections;
    smtp.language = settings.adminLanguageHandle;
    // authOption 1 selects SMTP AUTH and 2 selects POP before SMTP. Any other value turns on
    // neither, and the two can never both be true.
    smtp.useSmtpAuth = settings.authOption == 1;
    smtp.usePopBeforeSmtp = settings.authOption == 2;
    smtp.popBeforeSmtpServer = Cut(settings.psServer, kNameLimit);
    smtp.popBeforeSmtpPort = settings.psPort;
    // Only the login before sending needs the POP3 server's address.
    if (smtp.usePopBeforeSmtp)
        smtp.popBeforeSmtpAddress = Resolver().HostAddress(smtp.popBeforeSmtpServer);
    // These login fields are copied even when authOption picks no login.
    smtp.userName = Cut(settings.psUsername, kNameLimit);
    smtp.password = Cut(settings.psPassword, kPasswordLimit);
    smtp.tls = SmtpTlsOf(settings);
    return smtp;
}

// The braces fill TlsSettings in declaration order (mode, verify, caFile, clearTextLogin), so
// reordering that struct would silently swap values here.
TlsSettings SmtpTlsOf(const GlobalSettings& settings) {
    return TlsSettings{settings.smtpTls, settings.tlsVerify, settings.tlsCaFile,
                       settings.clearTextLogin};
}

// Only the mode differs from SMTP; certificate checking, the CA file and ClearTextLogin are
// shared.
TlsSettings PopTlsOf(const GlobalSettings& settings) {
    return TlsSettings{settings.popTls, settings.tlsVerify, settings.tlsCaFile,
                       settings.clearTextLogin};
}

ResolverOptions ResolverOptionsOf(const GlobalSettings& settings) {
    // The settings load has checked the form (an IPv4 address, an optional port).
    ResolverOptions options;
    std::string_view server = settings.nameServer;
    size_t colon = server.find(':');
    if (colon != std::string_view::npos) {
        options.port = static_cast<uint16_t>(std::stoul(std::string(server.substr(colon + 1))));
        server = server.substr(0, colon);
    }
    options.nameServer = std::string(server);
    return options;
}

// Each call reads the snapshot anew and, with POP before SMTP, looks up the host again.
SmtpSettings CurrentSmtpSettings() {
    return SmtpSettingsOf(*CurrentSettings());
}

POPServerCheck CheckPOPServer(const GlobalSettings& settings, POPServer& server) {
    return SetPOPServer(server, settings.popServer, settings.popPort, settings.adminLanguageHandle);
}

POPServer CurrentPOPServer() {
    POPServer server;
    (void)CheckPOPServer(*CurrentSettings(), server);
    return server;
}

TlsSettings CurrentPopTls() {
    return PopTlsOf(*CurrentSettings());
}

}  // namespace vorna
