// Global settings; see global_settings.h.
#include "settings/global_settings.h"

#include <algorithm>
#include <mutex>

#include "platform/conversions.h"

namespace vorna {

namespace {

constexpr size_t kNameWidth = 256;
constexpr size_t kPathWidth = 514;
constexpr size_t kServerWidth = 512;
constexpr size_t kNameServerWidth = 64;
constexpr size_t kSecretWidth = 32;
constexpr size_t kKeyListWidth = 4096;
constexpr size_t kLanguageWidth = 32;
constexpr uint32_t kMaxSmtpConnections = 32;

// "a.b.c.d" or "a.b.c.d:port": four numbers up to 255, a port from 1 to 65535.
bool IsNameServerAddress(std::string_view text) {
    auto number = [](std::string_view digits, uint32_t high) {
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        uint32_t value = 0;
        for (char c : digits) value = value * 10 + static_cast<uint32_t>(c - '0');
        return value <= high && (high != kMaxPort || value >= 1);
    };
    size_t colon = text.find(':');
    if (colon != std::string_view::npos && !number(text.substr(colon + 1), kMaxPort)) return false;
    std::string_view address = text.substr(0, colon);
    for (int part = 0; part < 4; ++part) {
        size_t dot = part < 3 ? address.find('.') : address.size();
        if (dot == std::string_view::npos || !number(address.substr(0, dot), 255)) return false;
        address = address.substr(std::min(dot + 1, address.size()));
    }
    return address.empty();
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// A port above 65535 is refused with a note, and the default stays.
void ReadPort(const ConfigKeyReader& keys, std::string_view key, uint32_t& port,
              GlobalSettings& settings) {
    uint32_t read = port;
    if (!keys.Value(key, read)) return;
    if (read > kMaxPort) {
        settings.notes.push_back(std::string(key) + " " + std::to_string(read) +
                                 " is no port number; " + std::to_string(port) + " is used");
        return;
    }
    port = read;
}

// A count from 1 to largest; one outside is brought to the nearer end, with a note.
void ReadCount(const ConfigKeyReader& keys, std::string_view key, uint32_t largest, uint32_t& count,
               GlobalSettings& settings) {
    if (!keys.Value(key, count) || (count != 0 && count <= largest)) return;
    uint32_t used = count == 0 ? 1 : largest;
    settings.notes.push_back(std::string(key) + " " + std::to_string(count) + " is out of range; " +
                             std::to_string(used) + " is used");
    count = used;
}

// An unknown mode is refused with a note, and the default stays.
void ReadTlsMode(const ConfigKeyReader& keys, std::string_view key, TlsMode& mode,
                 GlobalSettings& settings) {
    std::string text;
    if (!keys.Text(key, text, kLanguageWidth)) return;
    if (!ParseTlsMode(text, mode))
        settings.notes.push_back(std::string(key) + " \"" + text + "\" is no TLS mode; \"" +
                                 TlsModeName(mode) + "\" is used");
}

}  // namespace

bool ParseTlsMode(std::string_view text, TlsMode& mode) {
    constexpr TlsMode kModes[] = {TlsMode::kOff, TlsMode::kStartTls, TlsMode::kRequired,
                                  TlsMode::kImplicit};
    for (TlsMode candidate : kModes) {
        if (EqualsNoCase(text, TlsModeName(candidate))) {
            mode = candidate;
            return true;
        }
    }
    return false;
}

const char* TlsModeName(TlsMode mode) {
    switch (mode) {
        case TlsMode::kOff:
            return "off";
        case TlsMode::kStartTls:
            return "starttls";
        case TlsMode::kRequired:
            return "required";
        case TlsMode::kImplicit:
            return "implicit";
    }
    return "?";
}

GlobalSettings ReadGlobalSettings(const ConfigHandle& store, bool extraDetail,
                                  std::string_view programDirectory) {
    GlobalSettings s;
    ConfigKeyReader read(store, kSystemApplication);
    read.Value("LocalPilcor", s.localPilcor);
    read.Value("BatchLimit", s.batchLimit);
    read.Value("TransLevel", s.transLevel);
    read.Text("TransLogFile", s.transLogFile, kNameWidth);
    read.Text("ArchiveDir", s.archiveDir, kPathWidth);
    uint8_t detail = 1;
    if (extraDetail) {
        s.logDetail = 3;
    } else if (s.transLevel == 0) {
        s.logDetail = 0;
    } else {
        read.Value("LogDetail", detail);
        s.logDetail = detail;
    }
    if (read.Value("AdminCheckInterval", s.adminCheckInterval) &&
        s.adminCheckInterval > kMaxAdminCheckIntervalSeconds) {
        s.notes.push_back("AdminCheckInterval " + std::to_string(s.adminCheckInterval) +
                          " is too long; " + std::to_string(kMaxAdminCheckIntervalSeconds) +
                          " seconds are used");
        s.adminCheckInterval = kMaxAdminCheckIntervalSeconds;
    }
    read.Text("AdminName", s.adminName, kNameWidth);
    s.adminLoginName = s.adminName;
    read.Text("AdminLoginName", s.adminLoginName, kNameWidth);
    read.Text("AdminPassword", s.adminPassword, kSecretWidth);
    read.Text("SharedBounceLoginName", s.sharedBounceLoginName, kNameWidth);
    read.Text("SharedBouncePassword", s.sharedBouncePassword, kSecretWidth);
    read.Text("AdminFilter", s.adminFilter, kNameWidth);
    read.Value("ReplyToErrors", s.replyToErrors);
    read.Text("HelpFile", s.helpFile, kNameWidth);
    read.Text("PlainTextFile", s.plainTextFile, kNameWidth);
    read.Text("MailDomain", s.mailDomain, kNameWidth);
    s.mailRoot = std::string(programDirectory) + "\\MailRoot\\";
    read.Text("MailRoot", s.mailRoot, kPathWidth);
    read.Text("PilcorDir", s.pilcorDir, kPathWidth);
    read.Text("POPServer", s.popServer, kServerWidth);
    ReadPort(read, "POPport", s.popPort, s);
    read.Text("SMTPServer", s.smtpServer, kServerWidth);
    ReadPort(read, "SMTPport", s.smtpPort, s);
    if (read.Text("NameServer", s.nameServer, kNameServerWidth) &&
        !IsNameServerAddress(s.nameServer)) {
        s.notes.push_back("NameServer \"" + s.nameServer +
                          "\" is no IPv4 address with an optional :port; the system's "
                          "resolver is used");
        s.nameServer.clear();
    }
    if (read.Value("SMTPConnections", s.smtpConnections) &&
        (s.smtpConnections < 1 || s.smtpConnections > kMaxSmtpConnections)) {
        uint32_t used = std::clamp<uint32_t>(s.smtpConnections, 1, kMaxSmtpConnections);
        s.notes.push_back("SMTPConnections " + std::to_string(s.smtpConnections) +
                          " is out of range; " + std::to_string(used) + " is used");
        s.smtpConnections = used;
    }
    if (!read.Value("AuthOption", s.authOption)) {
        bool popBeforeSmtp = false;
        read.Value("UsePOPbeforeSMTP", popBeforeSmtp);
        s.authOption = popBeforeSmtp ? 2 : 0;
    }
    read.Text("PSServer", s.psServer, kServerWidth);
    ReadPort(read, "PSPort", s.psPort, s);
    read.Text("PSUsername", s.psUsername, kNameWidth);
    read.Text("PSPassword", s.psPassword, kSecretWidth);
    ReadTlsMode(read, "SMTPTLS", s.smtpTls, s);
    ReadTlsMode(read, "POPTLS", s.popTls, s);
    read.Value("TLSVerify", s.tlsVerify);
    read.Text("TLSCAFile", s.tlsCaFile, kPathWidth);
    read.Value("ClearTextLogin", s.clearTextLogin);
    read.Text("DefaultLanguage", s.defaultLanguage, kLanguageWidth);
    read.Text("AdminLanguage", s.adminLanguage, kLanguageWidth);
    read.Text("NotSubscribed", s.notSubscribedFile, kNameWidth);
    ReadCount(read, "MaxQueueDays", kLongestMaxQueueDays, s.maxQueueDays, s);
    read.Value("MaxMessageSize", s.maxMessageSize);
    ReadCount(read, "DeliveryWorkers", kMaxDeliveryWorkers, s.deliveryWorkers, s);
    ReadCount(read, "ConfirmationMailsPerDay", kMaxConfirmationMailsPerDay,
              s.confirmationMailsPerDay, s);
    std::string keys;
    std::string bad;
    if (read.Text("DKIMKeys", keys, kKeyListWidth) && !ParseDkimKeyList(keys, s.dkimKeys, &bad))
        s.notes.push_back("DKIMKeys: the entry \"" + bad +
                          "\" is not DOMAIN SELECTOR KEYFILE; the entries after it are not used");
    return s;
}

bool ExceedsMessageSizeLimit(uint64_t bytes, uint32_t limit) {
    return limit != 0 && bytes > limit;
}

std::string ResolvePath(std::string_view base, std::string_view pathIn) {
    std::string path(pathIn);
    char drive = 0;
    if (path.size() >= 2 && path[1] == ':') {
        drive = UpperAscii(path[0]);
        path.erase(0, 2);
    }
    if (!path.empty() && IsSeparator(path[0])) {
        if (drive == 0 && base.size() >= 2 && base[1] == ':') drive = UpperAscii(base[0]);
        if (drive != 0) path = std::string(1, drive) + ":" + path;
        return path;
    }
    std::string work(base);
    if (!work.empty() && !IsSeparator(work.back())) work += '\\';
    while (!path.empty() && path[0] == '.') {
        path.erase(0, 1);
        if (!path.empty() && path[0] == '.') {
            path.erase(0, 1);
            if (work.size() > 1) {
                size_t cut = work.rfind('\\', work.size() - 2);
                if (cut == std::string::npos) cut = work.rfind('/', work.size() - 2);
                if (cut != std::string::npos) work.resize(cut + 1);
            }
        }
        if (!path.empty() && IsSeparator(path[0])) path.erase(0, 1);
    }
    if (!path.empty() && IsSeparator(path[0])) path.erase(0, 1);
    return work + path;
}

MailRootChoice FindMailRoot(const GlobalSettings& settings, std::string_view programDirectory,
                            bool useText) {
    MailRootChoice choice;
    choice.mailRoot = settings.mailRoot;
    std::string pilcorDir = ResolvePath(programDirectory, settings.pilcorDir);
    if (!pilcorDir.empty()) {
        ConfigHandle server =
            ConfigOpenReadOnly(pilcorDir + (useText ? "pilcor.tni" : "pilcor.ini"), useText);
        if (server) {
            choice.serverFileFound = true;
            uint8_t multi = 0;
            if (ConfigReadExact(server, kSystemApplication, "MultiDomainEnabled", multi))
                choice.multiDomain = multi != 0;
            std::string serverRoot;
            (void)ConfigReadString(server, kSystemApplication, "MailRoot", serverRoot, kPathWidth);
            (void)ConfigClose(server);
            // The server's value replaces ours, even when it is missing.
            choice.mailRoot = ResolvePath(pilcorDir, serverRoot);
        }
    }
    if (choice.mailRoot.empty()) choice.mailRoot = std::string(programDirectory) + "\\MailRoot\\";
    return choice;
}

void UseLocalMailRoot(GlobalSettings& settings, std::string_view mailRoot,
                      std::string_view domain) {
    std::string root(mailRoot);
    if (!root.empty() && !IsSeparator(root.back())) root += '\\';
    settings.localMode = true;
    settings.mailboxRoot = domain.empty() ? root : root + std::string(domain) + "\\";
    settings.forwardDirectory = root + "forward\\";
}

namespace {
constexpr std::string_view kBounceSuffix = "-bounces";
}  // namespace

std::string BounceAccountOf(std::string_view listName) {
    return std::string(listName) + std::string(kBounceSuffix);
}

std::string_view ListOfBounceAccount(std::string_view account) {
    if (account.size() <= kBounceSuffix.size() ||
        !EqualsNoCase(account.substr(account.size() - kBounceSuffix.size()), kBounceSuffix))
        return {};
    return account.substr(0, account.size() - kBounceSuffix.size());
}

std::string AddressInDomain(const GlobalSettings& settings, std::string_view name) {
    if (settings.mailDomain.empty()) return std::string(name);
    return std::string(name) + "@" + settings.mailDomain;
}

// ---- the snapshot ----

namespace {

// The newest snapshot sits behind a mutex held only to copy or swap the pointer (GCC 12's
// std::atomic<std::shared_ptr> hides its lock from ThreadSanitizer). Edits are serialised
// by a second mutex, so readers never wait for an edit's work.
std::mutex editMutex;
std::mutex newestMutex;
SettingsSnapshot newest = std::make_shared<const GlobalSettings>();
thread_local SettingsSnapshot pinned;

SettingsSnapshot Newest() {
    std::lock_guard<std::mutex> hold(newestMutex);
    return newest;
}

void Replace(GlobalSettings settings) {
    settings.batchLimit = std::min(settings.batchLimit, kMaxBatchLimit);
    auto snapshot = std::make_shared<const GlobalSettings>(std::move(settings));
    std::lock_guard<std::mutex> hold(newestMutex);
    newest.swap(snapshot);  // the old one is released outside the lock, by snapshot
}

}  // namespace

SettingsSnapshot CurrentSettings() {
    if (pinned) return pinned;
    return Newest();
}

void PublishSettings(GlobalSettings settings) {
    std::lock_guard<std::mutex> hold(editMutex);
    Replace(std::move(settings));
}

void EditSettings(const std::function<void(GlobalSettings&)>& edit) {
    std::lock_guard<std::mutex> hold(editMutex);
    GlobalSettings copy = *Newest();
    edit(copy);
    Replace(std::move(copy));
}

PinnedSettings::PinnedSettings() : snapshot_(CurrentSettings()), previous_(pinned) {
    pinned = snapshot_;
}

PinnedSettings::~PinnedSettings() {
    pinned = previous_;
}

}  // namespace vorna
