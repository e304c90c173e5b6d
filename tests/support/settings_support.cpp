// Settings for tests; see settings_support.h.
#include "support/settings_support.h"

namespace vorna::test {

void UseLocalDelivery(const std::string& mailRoot, const std::string& domain) {
    // Local-mode fields come from UseLocalMailRoot; EditSettings publishes the edited copy.
    EditSettings([&](GlobalSettings& s) { UseLocalMailRoot(s, mailRoot, domain); });
}

void UseRemoteDelivery() {
    // Remote mode also clears both local paths, so values left by an earlier UseLocalDelivery do
    // not survive.
    EditSettings([](GlobalSettings& s) {
        s.localMode = false;
        s.mailboxRoot.clear();
        s.forwardDirectory.clear();
    });
}

void UseBatchLimit(uint32_t limit) {
    // limit is captured by value; the other helpers capture their arguments by reference.
    EditSettings([limit](GlobalSettings& s) { s.batchLimit = limit; });
}

void UseQueueDirectory(const std::string& directory, uint32_t maxDays) {
    EditSettings([&](GlobalSettings& s) {
        s.queueDirectory = directory;
        s.maxQueueDays = maxDays;
    });
}

void UseListSettings(const std::string& mailDomain, int logDetail) {
    EditSettings([&](GlobalSettings& s) {
        s.mailDomain = mailDomain;
        s.logDetail = logDetail;
    });
}

void UseAdmin(const std::string& address, LanguageHandle adminLanguage,
              LanguageHandle defaultLanguage) {
    EditSettings([&](GlobalSettings& s) {
        s.adminAddress = address;
        s.adminLanguageHandle = adminLanguage;
        s.defaultLanguageHandle = defaultLanguage;
    });
}

void UseStore(const std::string& name, bool text) {
    EditSettings([&](GlobalSettings& s) {
        s.storeName = name;
        s.storeIsText = text;
    });
}

void ResetSettings() {
    // A default-constructed snapshot is published instead of editing the newest one, so every
    // field returns to its default in one step.
    PublishSettings(GlobalSettings{});
}

bool WriteRemoteModeKeys(ConfigHandle& store, uint16_t popPort, uint16_t smtpPort) {
    // The && chain stops at the first failed write, leaving later keys unwritten and returning
    // false. The ports are written widened to uint32_t values.
    return ConfigWriteVar(store, "$SYS", "LocalPilcor", false) &&
           ConfigWriteString(store, "$SYS", "MailDomain", "example.org") &&
           ConfigWriteString(store, "$SYS", "POPServer", "[127.0.0.1]") &&
           ConfigWriteVar(store, "$SYS", "POPport", uint32_t{popPort}) &&
           ConfigWriteString(store, "$SYS", "POPTLS", "off") &&
           ConfigWriteString(store, "$SYS", "SMTPServer", "[127.0.0.1]") &&
           ConfigWriteVar(store, "$SYS", "SMTPport", uint32_t{smtpPort});
}

}  // namespace vorna::test
