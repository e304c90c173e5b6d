// Global settings; see global_settings.h.
#include "settings/global_settings.h"

#include <algorithm>
#include <mutex>

#include "config/key_reader.h"
#include "platform/conversions.h"

namespace vorna {

namespace {

constexpr size_t kPathWidth = 514;  // of the mail server's own MailRoot

// "a.b.c.d" or "a.b.c.d:port": four numbers up to 255, a port from 1 to 65535.
bool IsNameServerAddress(std::string_view text) {
    // Takes one to five digits only, so value stays far below uint32_t overflow. A port (high ==
    // kMaxPort) must also be at least 1. Leading zeros pass, so "010" is 10.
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

// A mode that is none is noted, and the default stays.
void ReadTlsMode(TableKeyReader& keys, std::string_view key, TlsMode& mode,
                 GlobalSettings& settings) {
    std::string text;
    (void)keys.Text(key, text);  // the table's default when missing
    // ParseTlsMode leaves mode untouched on failure, so the note names, and the settings keep, the
    // value held before the call.
    if (!ParseTlsMode(text, mode))
        settings.notes.push_back(std::string(key) + " \"" + text + "\" is no TLS mode; \"" +
                                 TlsModeName(mode) + "\" is used");
}

}  // namespace

// Compares against TlsModeName itself, so the accepted words are exactly the strings the name
// function writes. mode is written only on a match.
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
    TableKeyReader read(store, kSystemApplication, SystemKeys());
    read.Flag("LocalPilcor", s.localPilcor);
    read.Number("BatchLimit", s.batchLimit);
    read.Number("TransLevel", s.transLevel);
    read.Text("TransLogFile", s.transLogFile);
    read.Text("ArchiveDir", s.archiveDir);
    // LogDetail is read only when neither the extra-detail switch (which forces 3) nor TransLevel
    // 0 (which forces 0) decides the detail.
    if (extraDetail) {
        s.logDetail = 3;
    } else if (s.transLevel == 0) {
        s.logDetail = 0;
    } else {
        uint8_t detail = 0;
        read.Number("LogDetail", detail);
        s.logDetail = detail;
    }
    // Clamped: the top is the longest time-out a signed millisecond count holds.
    read.Number("AdminCheckInterval", s.adminCheckInterval, OutOfRange::kClamped);
    read.Text("AdminName", s.adminName);
    // Order matters: AdminLoginName starts as the AdminName just read, and keeps it unless its own
    // key replaces it.
    s.adminLoginName = s.adminName;
    read.Text("AdminLoginName", s.adminLoginName);
    read.Text("AdminPassword", s.adminPassword);
    read.Text("SharedBounceLoginName", s.sharedBounceLoginName);
    read.Text("SharedBouncePassword", s.sharedBouncePassword);
    read.Text("AdminFilter", s.adminFilter);
    read.Flag("ReplyToErrors", s.replyToErrors);
    read.Text("HelpFile", s.helpFile);
    read.Text("PlainTextFile", s.plainTextFile);
    read.Text("MailDomain", s.mailDomain);
    s.mailRoot = std::string(programDirectory) + "\\MailRoot\\";
    read.Text("MailRoot", s.mailRoot);
    read.Text("PilcorDir", s.pilcorDir);
    read.Text("POPServer", s.popServer);
    read.Number("POPport", s.popPort);
    read.Text("SMTPServer", s.smtpServer);
    read.Number("SMTPport", s.smtpPort);
    // Only a value actually read is checked. An invalid one is cleared with a note, and the empty
    // value means the system's resolver is used.
    if (read.Text("NameServer", s.nameServer) == KeyRead::kRead &&
        !IsNameServerAddress(s.nameServer)) {
        s.notes.push_back("NameServer \"" + s.nameServer +
                          "\" is no IPv4 address with an optional :port; the system's "
                          "resolver is used");
        s.nameServer.clear();
    }
    read.Number("SMTPConnections", s.smtpConnections, OutOfRange::kClamped);
    // Without AuthOption, the older UsePOPbeforeSMTP flag decides: true gives 2, false gives 0.
    if (read.Number("AuthOption", s.authOption) == KeyRead::kMissing) {
        bool popBeforeSmtp = false;
        read.Flag("UsePOPbeforeSMTP", popBeforeSmtp);
        s.authOption = popBeforeSmtp ? 2 : 0;
    }
    read.Text("PSServer", s.psServer);
    read.Number("PSPort", s.psPort);
    read.Text("PSUsername", s.psUsername);
    read.Text("PSPassword", s.psPassword);
    ReadTlsMode(read, "SMTPTLS", s.smtpTls, s);
    ReadTlsMode(read, "POPTLS", s.popTls, s);
    read.Flag("TLSVerify", s.tlsVerify);
    read.Text("TLSCAFile", s.tlsCaFile);
    read.Flag("ClearTextLogin", s.clearTextLogin);
    read.Text("DefaultLanguage", s.defaultLanguage);
    read.Text("AdminLanguage", s.adminLanguage);
    read.Text("NotSubscribed", s.notSubscribedFile);
    read.Number("MaxQueueDays", s.maxQueueDays, OutOfRange::kClamped);
    read.Number("MaxMessageSize", s.maxMessageSize);
    read.Number("DeliveryWorkers", s.deliveryWorkers, OutOfRange::kClamped);
    read.Number("ConfirmationMailsPerDay", s.confirmationMailsPerDay, OutOfRange::kClamped);
    std::string keys;
    std::string bad;
    bool listed = read.Text("DKIMKeys", keys) == KeyRead::kRead;
    s.notes.insert(s.notes.end(), read.Notes().begin(), read.Notes().end());
    // Parsed only when DKIMKeys was read. On a bad entry, the entries before it stay in
    // s.dkimKeys, so "a.org s k; junk" still keeps the a.org key.
    if (listed && !ParseDkimKeyList(keys, s.dkimKeys, &bad))
        s.notes.push_back("DKIMKeys: the entry \"" + bad +
                          "\" is not DOMAIN SELECTOR KEYFILE; the entries after it are not used");
    std::string web;
    // Trailing slashes go before the check, so a stored URL never ends in "/". A bad URL leaves
    // webBaseUrl empty, and its note quotes at most 80 characters.
    if (read.Text("WebBaseURL", web) == KeyRead::kRead && !web.empty()) {
        while (!web.empty() && web.back() == '/') web.pop_back();
        if (std::string why = WebBaseUrlProblem(web); !why.empty()) {
            s.notes.push_back("WebBaseURL \"" + web.substr(0, 80) + "\" " + why +
                              "; mail carries no web links");
        } else {
            s.webBaseUrl = std::move(web);
        }
    }
    return s;
}

std::string WebBaseUrlProblem(std::string_view text, bool* plainRemote) {
    if (plainRemote != nullptr) *plainRemote = false;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    std::string_view rest;
    bool plain = false;
    if (text.size() > 8 && EqualsNoCase(text.substr(0, 8), "https://")) {
        rest = text.substr(8);
    } else if (text.size() > 7 && EqualsNoCase(text.substr(0, 7), "http://")) {
        rest = text.substr(7);
        plain = true;
    } else {
        return "is no absolute http:// or https:// URL";
    }
    // Checks every byte of the whole text, scheme included: control bytes, the blank, DEL,
    // non-ASCII bytes and the listed punctuation are all refused.
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F ||
            std::string_view("\"'<>,?#\\`{}|^").find(static_cast<char>(c)) !=
                std::string_view::npos)
            return "holds a character a link cannot carry (blank, quote, angle bracket, "
                   "comma, \"?\", \"#\" or another)";
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.find('@') != std::string_view::npos)
        return "holds a user name or password before its host";
    std::string_view host = authority;
    // A bracketed host keeps its brackets up to the first ']', so an IPv6 colon is not read as a
    // port start. Any other host ends at the first ':'.
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return "has no host";
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty() || host == "[]") return "has no host";
    // Whatever follows the host in the authority must be ':' and one to five digits, so "[::1]x"
    // and "h:" are refused.
    std::string_view port = authority.substr(host.size());
    if (!port.empty()) {
        if (port.front() != ':' || port.size() < 2 || port.size() > 6 ||
            port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
            return "has no usable port after its host";
    }
    if (plainRemote != nullptr)
        *plainRemote =
            plain && !EqualsNoCase(host, "localhost") && host != "127.0.0.1" && host != "[::1]";
    return {};
}

bool ExceedsMessageSizeLimit(uint64_t bytes, uint32_t limit) {
    // A message exactly at the limit passes: 100 bytes with a limit of 100 gives false.
    return limit != 0 && bytes > limit;
}

// A leading drive "x:" is taken off and upper-cased first. A rooted path then returns at once,
// taking base's drive when it has none of its own, and is never joined to base.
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
    // Each leading "." is dropped, and each ".." cuts work back to its previous separator. With
    // base "C:\vorna" and path "..\mail", work goes from "C:\vorna\" to "C:\", and the result is
    // "C:\mail".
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
    // With a non-empty program directory, an empty PilcorDir resolves to that directory plus a
    // separator, so the server file is then looked for there.
    std::string pilcorDir = ResolvePath(programDirectory, settings.pilcorDir);
    if (!pilcorDir.empty()) {
        ConfigHandle server =
            ConfigOpenReadOnly(pilcorDir + (useText ? "pilcor.tni" : "pilcor.ini"), useText);
        if (server) {
            choice.serverFileFound = true;
            uint8_t multi = 0;
            if (ConfigReadExact(server, kSystemApplication, "MultiDomainEnabled", multi))
                choice.multiDomain = multi != 0;
            // When serverRoot comes back empty, ResolvePath returns pilcorDir itself with a
            // trailing separator, and that becomes the mail root.
            std::string serverRoot;
            (void)ConfigReadString(server, kSystemApplication, "MailRoot", serverRoot, kPathWidth);
            (void)ConfigClose(server);
            // The server's value replaces ours, even when it is missing.
            choice.mailRoot = ResolvePath(pilcorDir, serverRoot);
        }
    }
    // Falls back to the program directory's MailRoot only when the choice above is still empty.
    if (choice.mailRoot.empty()) choice.mailRoot = std::string(programDirectory) + "\\MailRoot\\";
    return choice;
}

// Root "D:\mail" with domain "example.org" gives mailbox root "D:\mail\example.org\" and forward
// directory "D:\mail\forward\". The forward directory never includes the domain.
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

// The name must be longer than the suffix, so "-bounces" alone gives empty. "News-Bounces" gives
// "News", keeping the name's own case.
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
// Empty unless a PinnedSettings lives on this thread; each thread has its own.
thread_local SettingsSnapshot pinned;

// Returns a copy of the shared pointer, so the caller keeps that snapshot alive across any later
// Replace.
SettingsSnapshot Newest() {
    std::lock_guard<std::mutex> hold(newestMutex);
    return newest;
}

// Called only with editMutex held. It clamps BatchLimit to 100 and builds the snapshot before
// taking newestMutex, so readers wait only for the swap.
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

// Takes editMutex so that a publish cannot land between an edit's copy and its replace, where that
// edit would silently overwrite it.
void PublishSettings(GlobalSettings settings) {
    std::lock_guard<std::mutex> hold(editMutex);
    Replace(std::move(settings));
}

// The copy, the edit and the replace all run under editMutex, so two edits never lose each other's
// change. edit must not publish or edit in turn, because the mutex is not recursive.
void EditSettings(const std::function<void(GlobalSettings&)>& edit) {
    std::lock_guard<std::mutex> hold(editMutex);
    GlobalSettings copy = *Newest();
    edit(copy);
    Replace(std::move(copy));
}

// Pins CurrentSettings(), so a PinnedSettings nested in another on the same thread pins the outer
// snapshot, not a newer one. The outer pin is saved for the destructor.
PinnedSettings::PinnedSettings() : snapshot_(CurrentSettings()), previous_(pinned) {
    pinned = snapshot_;
}

// Restores the pin that was in force before, so pins must end in the reverse order of their
// creation, as scoped objects do.
PinnedSettings::~PinnedSettings() {
    pinned = previous_;
}

}  // namespace vorna
