// POP3 client: fetches an account's messages one at a time into ".tmp" files, deletes
// each on the server when told to, and ends the dialogue with QUIT once the mailbox has
// been worked through, so that the server commits the deletions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/log.h"
#include "text/language.h"
#include "transport/socket_channel.h"
#include "transport/tls_stream.h"

namespace vorna {

inline constexpr int kNoPOPServerExitCode = 9;
inline constexpr uint16_t kPOPStandardPort = 110;
inline constexpr size_t kPOPNameLimit = 256;
inline constexpr size_t kPOPPasswordLimit = 32;
inline constexpr const char* kPOPPasswordMark = "********";  // logged in place of a password
inline constexpr size_t kPOPCapabilityLines = 100;           // a longer CAPA reply is refused

// The configured server, checked.
struct POPServer {
    std::string name;  // as configured, brackets kept
    uint16_t port = kPOPStandardPort;
    bool literal = false;     // an address literal such as "[127.0.0.1]": never looked up
    IpAddress address;        // the literal's address
    LanguageHandle language;  // for the log texts (the administrator's language)
};

// What the caller must do after SetPOPServer: nothing, or write consoleText on the console
// and stop the program with exitCode.
struct POPServerCheck {
    bool usable = true;
    int exitCode = 0;
    std::string consoleText;
};

// Stores the server. Unusable (empty name, a literal that gives no address, a port over
// 65535): the caller is told to stop with kNoPOPServerExitCode and the text of
// "POPClient.NoAddress".
[[nodiscard]] POPServerCheck SetPOPServer(POPServer& server, std::string_view name, uint32_t port,
                                          LanguageHandle language);

// A host name to its first IPv4 address (network order), 0 when there is none.
using HostLookup = std::function<IpAddress(std::string_view hostName)>;
// Creates a new file for a fetched message; path receives its name.
using WorkFileMaker = std::function<FileHandle(std::string_view directory,
                                               std::string_view extension, std::string& path)>;

struct POPClientSettings {
    POPServer server;
    std::string directory = ".";  // where fetched messages are written
    LogIdentity identity;
    int logDetail = 0;  // 3: the dialogue is logged, "> " sent and "< " received
    uint32_t timeoutSeconds = kChannelDefaultTimeoutSeconds;
    HostLookup lookUpHost;       // empty: the system's resolver
    WorkFileMaker makeWorkFile;  // empty: a name of this module's own in directory
    TlsSettings tls;             // STLS or implicit TLS (port 995)
};

class POPMailbox {
  public:
    explicit POPMailbox(POPClientSettings settings);
    ~POPMailbox();  // ends the dialogue with QUIT when connected
    POPMailbox(const POPMailbox&) = delete;
    POPMailbox& operator=(const POPMailbox&) = delete;

    // Names longer than 256 and passwords longer than 32 characters are cut.
    void SetLogin(std::string_view userName, std::string_view password);
    // Logs in when needed and retrieves the current message into a new ".tmp" file, which
    // is complete and flushed to the disk when its name is returned. Empty when no message
    // waits or the message could not be fetched whole (it then stays on the server).
    [[nodiscard]] std::string FetchNext();
    // Deletes the current message on the server; after the last one the dialogue ends
    // with QUIT. A refused deletion leaves the message current: it is fetched again.
    [[nodiscard]] bool DeleteFetched();
    // Ends the dialogue with QUIT now. True when the server confirmed the QUIT that ended
    // the last dialogue: only then has it committed the deletions (RFC 1939's UPDATE).
    [[nodiscard]] bool EndSession();

    bool Connected() const { return connected_; }
    uint32_t MessageCount() const { return messageCount_; }
    uint32_t CurrentMessage() const { return currentMessage_; }

  private:
    void Login();
    bool StartTlsInDialogue();
    TlsClientOptions TlsOptions() const;
    std::string ServerText() const;
    bool Command(std::string_view keyword, std::string_view argument, bool secret = false);
    bool Stat();
    void Quit();  // quitConfirmed_ tells how it went
    void Log(std::string_view text);
    void LogKey(const char* key);
    void LogLastLine();
    std::string Receive();

    POPClientSettings settings_;
    std::unique_ptr<SocketChannel> channel_;
    bool connected_ = false;
    bool tls_ = false;  // the dialogue runs inside TLS
    std::string userName_;
    std::string password_;
    uint32_t currentMessage_ = 0;
    uint32_t messageCount_ = 0;
    bool quitConfirmed_ = false;
};

// The mailbox layer's operations, in the order it uses them.
std::unique_ptr<POPMailbox> NewPOPMailbox(POPClientSettings settings);
void SetPOPLogin(POPMailbox& mailbox, std::string_view userName, std::string_view password);
// fileName := the new file's name, or empty when there is none; true when there is one.
bool FetchNextMessage(POPMailbox& mailbox, std::string& fileName);
bool DeleteFetchedMessage(POPMailbox& mailbox);
void DisposePOPMailbox(std::unique_ptr<POPMailbox>& mailbox);

}  // namespace vorna
