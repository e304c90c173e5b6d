// Global settings: the keys of "$SYS", read at start and on every reload, and handed to
// the modules that use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config_store.h"
#include "platform/log.h"

namespace vorna {

inline constexpr const char* kSystemApplication = "$SYS";
inline constexpr uint32_t kMaxAdminCheckIntervalSeconds = 2147483;  // fits a signed ms time-out
inline constexpr uint32_t kMaxPort = 65535;

struct GlobalSettings {
    bool localPilcor = false;
    uint32_t batchLimit = 50;
    uint8_t transLevel = 2;
    std::string transLogFile = "VORNA.LOG";
    std::string archiveDir = "archives.LOG";
    int logDetail = 1;                   // the effective detail, 0 to 3
    uint32_t adminCheckInterval = 1800;  // seconds
    std::string adminName = "VornaVorna";
    std::string adminLoginName;  // AdminName when missing
    std::string adminPassword;
    std::string adminFilter;
    bool replyToErrors = true;
    std::string helpFile = "Canned\\en\\DefaultHelp.txt";
    std::string plainTextFile = "Canned\\en\\DefaultPlainTextFile.txt";
    std::string mailDomain = "[127.0.0.1]";
    std::string mailRoot;  // program directory + "\MailRoot\" when missing
    std::string pilcorDir;
    std::string popServer = "[127.0.0.1]";
    uint32_t popPort = 110;
    std::string smtpServer = "[127.0.0.1]";
    uint32_t smtpPort = 25;
    uint32_t authOption = 0;
    std::string psServer = "[127.0.0.1]";
    uint32_t psPort = 110;
    std::string psUsername;
    std::string psPassword;
    std::string defaultLanguage = "en";
    std::string adminLanguage = "en";
    // Values that did not fit and what was done instead, for the log.
    std::vector<std::string> notes;
};

// Reads "$SYS" (an empty handle gives every default). programDirectory has no trailing
// separator.
GlobalSettings ReadGlobalSettings(const ConfigHandle& store, bool extraDetail,
                                  std::string_view programDirectory);

// Makes a configured directory absolute relative to base ("\" and "/" both separate).
std::string ResolvePath(std::string_view base, std::string_view path);

struct MailRootChoice {
    std::string mailRoot;
    bool multiDomain = false;
    bool serverFileFound = false;
};
// Local mode: the mail server's own file (PilcorDir + "pilcor.ini"/"pilcor.tni") gives
// the mail root; else the program's own MailRoot, else the program directory's MailRoot.
MailRootChoice FindMailRoot(const GlobalSettings& settings, std::string_view programDirectory,
                            bool useText);

// Reads the settings from the program's store and hands every value to its module.
void LoadGlobalSettings(const LogIdentity& identity, bool extraDetail);

// The directory the settings take as the program's (tests name their own).
void SetSettingsProgramDirectory(std::string_view directory);

}  // namespace vorna
