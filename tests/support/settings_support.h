// Settings for tests: each call publishes a copy of the newest settings snapshot with one
// part changed, as a settings load would.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_store.h"
#include "settings/global_settings.h"

namespace vorna::test {

// Local mode with this mail root (and mail domain directory).
void UseLocalDelivery(const std::string& mailRoot, const std::string& domain = "");
void UseRemoteDelivery();
void UseBatchLimit(uint32_t limit);
// Where the delivery queue keeps its entries (with a trailing separator), and its lifetime.
void UseQueueDirectory(const std::string& directory, uint32_t maxDays = kDefaultMaxQueueDays);
// The mail domain of list addresses and the log detail.
void UseListSettings(const std::string& mailDomain, int logDetail);
// The administrative address and the administrator's and the default language.
void UseAdmin(const std::string& address, LanguageHandle adminLanguage,
              LanguageHandle defaultLanguage);
void UseStore(const std::string& name, bool text);
// Every value back to its default.
void ResetSettings();

// Into a configuration store: remote mode for the domain example.org, fetching from the
// POP3 server and sending through the SMTP server on 127.0.0.1 at these ports, both
// without TLS (the operator's explicit choice for a plain test server, else no password
// goes). False when a key could not be written.
[[nodiscard]] bool WriteRemoteModeKeys(ConfigHandle& store, uint16_t popPort, uint16_t smtpPort);

}  // namespace vorna::test
