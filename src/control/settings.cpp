// Global settings; see settings.h. A reload replaces every value, except that a switch
// between local and remote mode waits for the next start.
#include "control/settings.h"

#include <mutex>

#include "archives/archives.h"
#include "commands/commands.h"
#include "control/admin_mailbox.h"
#include "control/process.h"
#include "delivery/hand_off.h"
#include "delivery/mailbox.h"
#include "lists/list_table.h"
#include "lists/members.h"
#include "platform/conversions.h"
#include "platform/files.h"
#include "text/language.h"
#include "transport/transport_settings.h"

namespace vorna {

namespace {

constexpr size_t kNameWidth = 256;
constexpr size_t kPathWidth = 514;
constexpr size_t kServerWidth = 512;
constexpr size_t kSecretWidth = 32;
constexpr size_t kLanguageWidth = 32;

std::mutex settingsMutex;
std::string programDirectoryOverride;
bool modeChosen = false;  // the mode is set once per run
bool runningLocal = false;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

std::string ProgramDirectory() {
    std::lock_guard<std::mutex> hold(settingsMutex);
    return programDirectoryOverride.empty() ? GetProgramDirectory() : programDirectoryOverride;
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

}  // namespace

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
    if (!read.Value("AuthOption", s.authOption)) {
        bool popBeforeSmtp = false;
        read.Value("UsePOPbeforeSMTP", popBeforeSmtp);
        s.authOption = popBeforeSmtp ? 2 : 0;
    }
    read.Text("PSServer", s.psServer, kServerWidth);
    ReadPort(read, "PSPort", s.psPort, s);
    read.Text("PSUsername", s.psUsername, kNameWidth);
    read.Text("PSPassword", s.psPassword, kSecretWidth);
    read.Text("DefaultLanguage", s.defaultLanguage, kLanguageWidth);
    read.Text("AdminLanguage", s.adminLanguage, kLanguageWidth);
    return s;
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
            ConfigOpen(pilcorDir + (useText ? "pilcor.tni" : "pilcor.ini"), useText);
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

void SetSettingsProgramDirectory(std::string_view directory) {
    std::lock_guard<std::mutex> hold(settingsMutex);
    programDirectoryOverride = std::string(directory);
}

void LoadGlobalSettings(const LogIdentity& identity, bool extraDetail) {
    std::string storeName = ListStoreName();
    bool useText = ListStoreIsText();
    std::string programDirectory = ProgramDirectory();
    SetConfigLog(identity);
    GlobalSettings s;
    {
        ConfigHandle store = ConfigOpen(storeName, useText);
        bool opened = store.Valid();
        s = ReadGlobalSettings(store, extraDetail, programDirectory);
        if (opened) (void)ConfigClose(store);
        // The log targets are not set yet on the first load: say it once they are.
        std::string outcome = "Settings loaded from " + storeName;
        if (!opened)
            outcome =
                "Configuration file " + storeName +
                (FileExists(storeName) ? " cannot be read (damaged, or held by another program)"
                                       : " not found") +
                ": defaults in use";
        s.notes.insert(s.notes.begin(), outcome);
    }

    SetBatchLimit(s.batchLimit);
    SetAdminCheckIntervalMs(s.adminCheckInterval * 1000u);
    if (!SetDefaultLanguage(s.defaultLanguage))
        s.notes.push_back("DefaultLanguage " + s.defaultLanguage +
                          " is not a language code; it is ignored");
    SetArchiveRoot(s.archiveDir);
    LanguageHandle defaultLanguage = OpenLanguage(kLanguageStem, s.defaultLanguage);
    LanguageHandle adminLanguage = OpenLanguage(kLanguageStem, s.adminLanguage);
    SetMailDomain(s.mailDomain);
    SetLogTargets(ProgramLogContext(), s.transLogFile, s.transLevel);
    for (const std::string& note : s.notes) LogLine(identity, note);

    bool local = s.localPilcor;
    {
        std::lock_guard<std::mutex> hold(settingsMutex);
        if (!modeChosen) {
            modeChosen = true;
            runningLocal = local;
        } else if (runningLocal != local) {
            LogLine(identity, std::string("LocalPilcor changed: ") + (local ? "local" : "remote") +
                                  " mode takes effect at the next start");
            local = runningLocal;
        }
    }
    SetLocalMode(local);
    if (local) {
        MailRootChoice root = FindMailRoot(s, programDirectory, useText);
        LogLine(identity, "Log file is " + s.transLogFile);
        if (DirectoryExists(root.mailRoot)) {
            LogLine(identity, "Mail root directory is " + root.mailRoot);
        } else {
            LogLine(identity, "ERROR: Mail directory " + root.mailRoot + " does not exist");
        }
        SetLocalDelivery(root.mailRoot, root.multiDomain ? s.mailDomain : "");
    } else {
        SetPOPServer(s.popServer, s.popPort, adminLanguage);
        SetSMTPServer(s.smtpServer, s.smtpPort, adminLanguage);
        SetAuthentication(s.authOption, s.psServer, s.psPort, s.psUsername, s.psPassword);
        SetRemoteDelivery();
    }

    SetListDomainAndDetail(s.mailDomain, s.logDetail);
    AdminParameters admin;
    admin.adminName = s.adminName;
    admin.loginName = s.adminLoginName;
    admin.password = s.adminPassword;
    admin.adminLanguage = adminLanguage;
    admin.defaultLanguage = defaultLanguage;
    admin.logDetail = s.logDetail;
    admin.filter = s.adminFilter;
    admin.replyToErrors = s.replyToErrors;
    SetAdminParameters(admin);
    SetCommandFiles(s.helpFile, s.plainTextFile);
}

}  // namespace vorna
