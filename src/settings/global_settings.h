// The global settings: the keys of "$SYS" with their defaults and bounds, and the one
// published snapshot of them. Each load publishes a new immutable value; a list check, a
// command message or a delivery pins one snapshot and reads it from start to end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "settings/dkim_key_list.h"
#include "text/language.h"

namespace vorna {

inline constexpr const char* kSystemApplication = "$SYS";
inline constexpr uint32_t kMaxAdminCheckIntervalSeconds = 2147483;  // fits a signed ms time-out
inline constexpr uint32_t kMaxPort = 65535;
inline constexpr uint32_t kDefaultBatchLimit = 50;
inline constexpr uint32_t kMaxBatchLimit = 100;
inline constexpr uint32_t kDefaultMaxQueueDays = 5;
inline constexpr uint32_t kDefaultDeliveryWorkers = 4;
inline constexpr uint32_t kMaxDeliveryWorkers = 32;
inline constexpr uint32_t kDefaultConfirmationMailsPerDay = 3;
// Under the data directory (the daemon's working directory).
inline constexpr const char* kDefaultQueueDirectory = "queue\\";
// Postfix's own default message_size_limit, so nothing the mail server takes is refused here.
inline constexpr uint32_t kDefaultMaxMessageSize = 10240000;

// TLS for SMTP and POP3: never; when the server offers it (STARTTLS, STLS); always (a
// server without it gets nothing); from the first byte (ports 465 and 995).
enum class TlsMode : uint8_t { kOff, kStartTls, kRequired, kImplicit };
// "off", "starttls", "required", "implicit" (any case); false for anything else.
bool ParseTlsMode(std::string_view text, TlsMode& mode);
const char* TlsModeName(TlsMode mode);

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
    // Remote mode: one POP3 account for the reports of every list without one of its own.
    std::string sharedBounceLoginName;
    std::string sharedBouncePassword;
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
    std::string nameServer;  // IPv4 address[:port] for DNS look-ups; empty: the system's
    uint32_t smtpPort = 25;
    uint32_t smtpConnections = 4;  // sessions per relay at once, 1 to 32
    uint32_t authOption = 0;
    std::string psServer = "[127.0.0.1]";
    uint32_t psPort = 110;
    std::string psUsername;
    std::string psPassword;
    TlsMode smtpTls = TlsMode::kStartTls;
    TlsMode popTls = TlsMode::kStartTls;
    bool tlsVerify = true;  // the servers' certificates are checked
    std::string tlsCaFile;  // empty: the system's trusted certificates
    bool clearTextLogin = false;  // passwords may go without TLS when none is offered
    std::string defaultLanguage = "en";
    std::string adminLanguage = "en";
    std::string notSubscribedFile = "Canned\\en\\NotSubscribed.txt";
    uint32_t maxQueueDays = kDefaultMaxQueueDays;  // a waiting recipient is given up after
    uint32_t maxMessageSize = kDefaultMaxMessageSize;  // bytes; 0: no limit
    uint32_t deliveryWorkers = kDefaultDeliveryWorkers;  // read at start
    // Confirmation requests one address may be mailed a day, over all lists.
    uint32_t confirmationMailsPerDay = kDefaultConfirmationMailsPerDay;
    // DKIMKeys: the keys that sign outgoing mail, by domain; none: nothing is signed.
    std::vector<DkimKeyEntry> dkimKeys;
    // WebBaseURL without its trailing "/": where vorna-web answers the links mailed to
    // members and owners (one-click unsubscribe, confirmation, moderation); empty: none.
    std::string webBaseUrl;
    // Values that did not fit and what was done instead, for the log.
    std::vector<std::string> notes;

    // Worked out at each load from the values above.
    std::string storeName = "VORNA.INI";  // the configuration store every later load opens
    bool storeIsText = false;
    bool localMode = false;        // the mode in force (a switch waits for the next start)
    std::string mailboxRoot;       // local mode: mail root (+ domain + "\\")
    std::string forwardDirectory;  // local mode: mail root + "forward\\"
    std::string adminAddress;      // AdminName@MailDomain
    std::string queueDirectory = kDefaultQueueDirectory;  // messages being delivered
    LanguageHandle adminLanguageHandle;
    LanguageHandle defaultLanguageHandle;
};

// Reads "$SYS" (an empty handle gives every default). programDirectory has no trailing
// separator.
GlobalSettings ReadGlobalSettings(const ConfigHandle& store, bool extraDetail,
                                  std::string_view programDirectory);

// Why text cannot be WebBaseURL (an absolute http or https URL with a host, and nothing
// that could end or split a header field or a link: no blank, quote, angle bracket, comma,
// "?" or "#"); empty when it can. *plainRemote (when given) tells an "http://" URL whose
// host is not 127.0.0.1 or localhost: the links would cross the network in clear.
std::string WebBaseUrlProblem(std::string_view text, bool* plainRemote = nullptr);

// A message of this many bytes is over the limit (a limit of 0 admits every size).
bool ExceedsMessageSizeLimit(uint64_t bytes, uint32_t limit);

// Makes a configured directory absolute relative to base ("\\" and "/" both separate).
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

// Local mode with this mail root (given with its trailing separator) and mail domain
// directory (empty: none): sets the mailbox root and the forward directory.
void UseLocalMailRoot(GlobalSettings& settings, std::string_view mailRoot, std::string_view domain);
// "name@MailDomain", or the name alone when the domain is empty.
std::string AddressInDomain(const GlobalSettings& settings, std::string_view name);

// A list's bounce account (its bounce address's local part and its mailbox): LIST-bounces.
std::string BounceAccountOf(std::string_view listName);
// The list a name of the form LIST-bounces stands for (the suffix without regard to case);
// empty for any other name.
std::string_view ListOfBounceAccount(std::string_view account);

using SettingsSnapshot = std::shared_ptr<const GlobalSettings>;

// The snapshot pinned by the calling thread, else the newest. Never empty: the defaults
// serve before the first load.
SettingsSnapshot CurrentSettings();
void PublishSettings(GlobalSettings settings);
// Publishes a copy of the newest snapshot changed by edit (tests, and the load's own steps).
void EditSettings(const std::function<void(GlobalSettings&)>& edit);

// Pins the newest snapshot for the calling thread while it lives, so that one piece of work
// sees one configuration however often the settings are reloaded meanwhile.
class PinnedSettings {
  public:
    PinnedSettings();
    ~PinnedSettings();
    PinnedSettings(const PinnedSettings&) = delete;
    PinnedSettings& operator=(const PinnedSettings&) = delete;
    const GlobalSettings& operator*() const { return *snapshot_; }
    const GlobalSettings* operator->() const { return snapshot_.get(); }

  private:
    SettingsSnapshot snapshot_;
    SettingsSnapshot previous_;
};

}  // namespace vorna
