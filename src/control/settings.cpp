// Loading the global settings; see settings.h. A reload replaces every value, except that
// a switch between local and remote mode waits for the next start, and a reload whose
// settings cannot be read or used keeps those in use.
#include "control/settings.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "control/admin_mailbox.h"
#include "lists/list_table.h"
#include "platform/files.h"
#include "text/language.h"
#include "transport/transport_settings.h"

namespace vorna {

namespace {

std::mutex settingsMutex;
std::string programDirectoryOverride;
std::string configuredStore = "VORNA.INI";
bool configuredIsText = false;
bool modeChosen = false;  // the mode is set once per run
bool runningLocal = false;

std::string ProgramDirectory() {
    std::lock_guard<std::mutex> hold(settingsMutex);
    return programDirectoryOverride.empty() ? GetProgramDirectory() : programDirectoryOverride;
}

}  // namespace

void SetSettingsProgramDirectory(std::string_view directory) {
    std::lock_guard<std::mutex> hold(settingsMutex);
    programDirectoryOverride = std::string(directory);
}

void SetSettingsStore(std::string_view name, bool useText) {
    std::lock_guard<std::mutex> hold(settingsMutex);
    configuredStore = std::string(name);
    configuredIsText = useText;
}

void LoadGlobalSettings(const LogIdentity& identity, bool extraDetail) {
    std::string storeName;
    bool useText = false;
    {
        std::lock_guard<std::mutex> hold(settingsMutex);
        storeName = configuredStore;
        useText = configuredIsText;
    }
    std::string programDirectory = ProgramDirectory();
    SetConfigLog(identity);
    bool reload = false;
    {
        std::lock_guard<std::mutex> hold(settingsMutex);
        reload = modeChosen;
    }
    GlobalSettings s;
    {
        ConfigHandle store = ConfigOpen(storeName, useText);
        bool opened = store.Valid();
        s = ReadGlobalSettings(store, extraDetail, programDirectory);
        // The reader's findings are logged with the whole configuration's when the lists
        // load (CheckConfiguration), the same lines vornactl check prints.
        s.notes.clear();
        if (opened) (void)ConfigClose(store);
        // The log targets are not set yet on the first load: say it once they are.
        std::string outcome = "Settings loaded from " + storeName;
        if (!opened) {
            std::string why =
                "Configuration file " + storeName +
                (FileExists(storeName) ? " cannot be read (damaged, or held by another program)"
                                       : " not found");
            // Defaults would drop every setting the daemon runs with: a reload keeps them.
            if (reload) {
                LogLine(identity, why + ": the settings in use are kept");
                return;
            }
            outcome = why + ": defaults in use";
        }
        s.notes.insert(s.notes.begin(), outcome);
    }

    s.storeName = storeName;
    s.storeIsText = useText;
    if (!SetDefaultLanguage(s.defaultLanguage))
        s.notes.push_back("DefaultLanguage " + s.defaultLanguage +
                          " is not a language code; it is ignored");
    s.defaultLanguageHandle = OpenLanguage(kLanguageStem, s.defaultLanguage);
    s.adminLanguageHandle = OpenLanguage(kLanguageStem, s.adminLanguage);
    if (!s.adminLanguageHandle) {
        // Every log text comes from these files: without one the log would be blank lines.
        std::string searched;
        for (const std::string& directory : ProgramDataDirectories())
            searched += (searched.empty() ? "" : ", ") + directory;
        s.notes.push_back("WARNING: no language file for " + s.adminLanguage + " (" +
                          std::string(kLanguageStem) + ".*.lng) in " + searched +
                          "; log texts stay empty and command mail waits until one is "
                          "installed");
    }
    s.adminAddress = AddressInDomain(s, s.adminName);
    bool local = s.localPilcor;
    {
        std::lock_guard<std::mutex> hold(settingsMutex);
        if (!modeChosen) {
            modeChosen = true;
            runningLocal = local;
        } else if (runningLocal != local) {
            s.notes.push_back(std::string("LocalPilcor changed: ") + (local ? "local" : "remote") +
                              " mode takes effect at the next start");
            local = runningLocal;
        }
    }
    // A POP3 server that cannot be used at all: the first load stops the program, as the
    // operator must mend the settings first; a reload keeps the settings in use.
    POPServerCheck popCheck;
    if (!local) {
        POPServer server;
        popCheck = CheckPOPServer(s, server);
        if (!popCheck.usable && reload) {
            LogLine(identity, popCheck.consoleText);
            LogLine(identity, "The settings of " + storeName +
                                  " cannot be used; the settings in use are kept");
            return;
        }
    }
    SetLogTargets(ProgramLogContext(), s.transLogFile, s.transLevel);
    for (const std::string& note : s.notes) LogLine(identity, note);
    if (!popCheck.usable) {
        LogLine(identity, popCheck.consoleText);
        FlushLogFiles();
        std::fprintf(stderr, "%s\n", popCheck.consoleText.c_str());
        std::fflush(nullptr);
        std::_Exit(popCheck.exitCode);
    }

    s.localMode = local;
    if (local) {
        MailRootChoice root = FindMailRoot(s, programDirectory, useText);
        LogLine(identity, "Log file is " + s.transLogFile);
        if (DirectoryExists(root.mailRoot)) {
            LogLine(identity, "Mail root directory is " + root.mailRoot);
        } else {
            LogLine(identity, "ERROR: Mail directory " + root.mailRoot + " does not exist");
        }
        UseLocalMailRoot(s, root.mailRoot, root.multiDomain ? s.mailDomain : "");
    }
    PublishSettings(std::move(s));
    RenewAdminMailbox();
}

}  // namespace vorna
