// POP3 client; see pop3_client.h.
#include "transport/pop3_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

#include "platform/conversions.h"
#include "transport/resolver.h"

namespace vorna {

namespace {

// How many names MakeOwnWorkFile tries while each one it picks already exists.
constexpr int kWorkFileTries = 100;
constexpr const char* kMessageExtension = ".tmp";

// The address of a literal that IsAddressLiteral accepted (brackets gone); none when its
// numbers make no address (five groups, a group over 255).
IpAddress LiteralToAddress(const std::string& literal) {
    in_addr parsed{};
    // IPv6 literals go to LiteralAddress, which gives none when they fail to parse.
    if (literal.find(':') != std::string::npos) return LiteralAddress(literal);
    return inet_pton(AF_INET, literal.c_str(), &parsed) == 1 ? IpAddress::V4(parsed.s_addr)
                                                            : IpAddress{};
}

IpAddress SystemLookUp(std::string_view hostName) {
    return Resolver().HostAddress(hostName);
}

// Shared by every mailbox and thread; the atomic increment hands each call its own number.
std::atomic<uint32_t> workFileCounter{0};

// Messages may carry passwords of command mail: readable by the owner only.
FileHandle MakeOwnWorkFile(std::string_view directory, std::string_view extension,
                           std::string& path) {
    for (int i = 0; i < kWorkFileTries; ++i) {
        char stem[16];
        // Seven digits from the counter, wrapping after 9999999: counter 42 in directory "mail/"
        // gives "mail/P0000042.tmp".
        std::snprintf(stem, sizeof stem, "P%07u", workFileCounter++ % 10000000u);
        path = std::string(directory) + stem + std::string(extension);
        bool taken = false;
        FileHandle file = FileCreateNewChecked(path, taken);
        // Only a name already taken is tried again; any other failure returns at once, the empty
        // handle with path still set.
        if (file || !taken) return file;
    }
    // Every try found a taken name: the path is cleared so callers delete nothing.
    path.clear();
    return FileHandle();
}

bool HasLineBreakOrNul(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

POPServerCheck SetPOPServer(POPServer& server, std::string_view name, uint32_t port,
                            LanguageHandle language) {
    server.name = std::string(name.substr(0, kPOPNameLimit));
    server.language = std::move(language);
    // IsAddressLiteral rewrites its argument, so it gets a copy and server.name keeps the form as
    // written, which ServerText, the TLS server name and the host lookup use.
    std::string copy = server.name;
    server.literal = IsAddressLiteral(copy);
    server.address = server.literal ? LiteralToAddress(copy) : IpAddress{};
    // A literal must make an address; any other name need only be non-empty, its lookup waiting
    // for Login.
    bool usable = server.literal ? !server.address.IsNone() : !server.name.empty();
    if (port > 65535) usable = false;
    POPServerCheck check;
    if (!usable) {
        check.usable = false;
        check.exitCode = kNoPOPServerExitCode;
        check.consoleText = TextToBuffer(server.language, "POPClient.NoAddress");
        // Without a text for the key in this language, the key itself is shown.
        if (check.consoleText.empty()) check.consoleText = "POPClient.NoAddress";
        return check;
    }
    // Set only when usable, so a refused server keeps its earlier port.
    server.port = static_cast<uint16_t>(port);
    return check;
}

POPMailbox::POPMailbox(POPClientSettings settings) : settings_(std::move(settings)) {
    std::string& directory = settings_.directory;
    // A directory not ending in a separator gets "/", so a work file's name can be appended
    // directly; an empty one stays empty.
    if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory += '/';
    if (!settings_.makeWorkFile) settings_.makeWorkFile = MakeOwnWorkFile;
    if (!settings_.lookUpHost) settings_.lookUpHost = SystemLookUp;
}

POPMailbox::~POPMailbox() {
    Quit();
}

void POPMailbox::SetLogin(std::string_view userName, std::string_view password) {
    userName_ = std::string(userName.substr(0, kPOPNameLimit));
    password_ = std::string(password.substr(0, kPOPPasswordLimit));
}

void POPMailbox::Log(std::string_view text) {
    LogLine(settings_.identity, text);
}

void POPMailbox::LogKey(const char* key) {
    std::string text = TextToBuffer(settings_.server.language, key);
    Log(text.empty() ? std::string_view(key) : std::string_view(text));
}

void POPMailbox::LogLastLine() {
    if (!channel_) return;
    // When input ended in the middle of a line, the fragment is not shown, only why the input
    // ended.
    if (channel_->InputEnd() != ChannelEnd::kOpen && !channel_->LastLineEnded()) {
        Log(std::string("No reply from the POP3 server (") + ChannelEndText(channel_->InputEnd()) +
            ")");
        return;
    }
    Log(channel_->LastLine());
}

bool POPMailbox::Command(std::string_view keyword, std::string_view argument, bool secret) {
    if (!channel_) return false;
    std::string line(keyword);
    if (!argument.empty()) {
        line += ' ';
        line += argument;
    }
    if (settings_.logDetail >= 3)
        Log("> " + (secret ? std::string(keyword) + " " + kPOPPasswordMark : line));
    size_t sent = 0;
    // A send that did not write the whole line plus two more bytes counts as failure, and no reply
    // is read.
    if (!channel_->SendLine(line, sent) || sent != line.size() + 2) return false;
    bool lost = false;
    bool positive = channel_->PositiveReply(lost);
    // A reply lost with the connection leaves no line worth logging.
    if (settings_.logDetail >= 3 && !lost) Log("< " + channel_->LastLine());
    return positive;
}

bool POPMailbox::Stat() {
    if (!Command("STAT", "")) return false;
    // "+OK count size": the number after the first space.
    const std::string& line = channel_->LastLine();
    size_t i = line.find(' ');
    // No space: i stays at the end, so the count is 0 and the call still succeeds.
    if (i == std::string::npos) i = line.size();
    while (i < line.size() && line[i] == ' ') ++i;
    uint64_t count = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        count = count * 10 + static_cast<uint64_t>(line[i] - '0');
        // Saturates instead of wrapping: "+OK 3 1200" gives 3, a count of 5000000000 gives
        // UINT32_MAX.
        if (count > UINT32_MAX) count = UINT32_MAX;
    }
    messageCount_ = static_cast<uint32_t>(count);
    return true;
}

void POPMailbox::Login() {
    // Ends any earlier session first; numbering starts again at 1 because POP3 numbers messages
    // per session.
    Quit();
    quitConfirmed_ = false;
    currentMessage_ = 1;
    if (userName_.empty()) {
        Log("POP3 mailbox has no login: not logged in");
        return;
    }
    // A CR, LF or NUL would split the USER or PASS line into more than one line on the wire.
    if (HasLineBreakOrNul(userName_) || HasLineBreakOrNul(password_)) {
        Log("POP3 login holds a line break: not logged in");
        return;
    }
    const POPServer& server = settings_.server;
    // A literal uses the address fixed by SetPOPServer; a name is looked up anew at each login.
    IpAddress address = server.literal ? server.address : settings_.lookUpHost(server.name);
    std::string error = "no address for " + server.name;
    std::unique_ptr<ChannelStream> stream;
    if (!address.IsNone())
        stream = ConnectTcp(address, server.port, static_cast<int>(settings_.timeoutSeconds * 1000),
                            &error);
    tls_ = false;
    // Implicit TLS starts before any POP3 line, so the greeting already comes over TLS.
    if (stream && settings_.tls.mode == TlsMode::kImplicit) {
        std::string reason;
        stream = StartTls(std::move(stream), TlsOptions(), &reason);
        if (!stream) error = "TLS with " + ServerText() + ": " + reason;
        tls_ = stream != nullptr;
    }
    if (!stream) {
        LogKey("POPClient.NoConnection");
        Log(error);
        return;
    }
    // Set before the greeting so that each later failure's Quit sends QUIT.
    connected_ = true;
    channel_ = std::make_unique<SocketChannel>(std::move(stream), ReplyStyle::kPop3);
    channel_->SetTimeout(settings_.timeoutSeconds);

    bool lost = false;
    bool ok = channel_->PositiveReply(lost);
    if (settings_.logDetail >= 3 && !lost) Log("< " + channel_->LastLine());
    TlsMode mode = settings_.tls.mode;
    // STLS is tried only after a positive greeting and when TLS is not yet running; a false return
    // has already been logged and ends the session.
    if (ok && !tls_ && (mode == TlsMode::kStartTls || mode == TlsMode::kRequired)) {
        if (!StartTlsInDialogue()) {
            Quit();
            return;
        }
    }
    // An STLS missing from the capabilities may have been deleted on the way: no login.
    if (ok && !tls_ && !PasswordMayGoWithoutTls(settings_.tls)) {
        Log("The POP3 server " + ServerText() +
            " offers no STLS: no password is sent without TLS (ClearTextLogin allows it); the "
            "mail waits on the server");
        Quit();
        return;
    }
    // "off" is the operator's own choice of a plain connection: no warning then.
    if (ok && !tls_ && mode != TlsMode::kOff && FirstClearTextLogin("POP3 " + ServerText()))
        Log("Warning: the password goes to the POP3 server " + ServerText() +
            " over a connection without TLS");
    // USER, PASS and STAT run in that order, each only after the one before succeeded; a failed
    // STAT also fails the login.
    if (!ok) {
        LogKey("POPClient.NoOKreply");
    } else if (!Command("USER", userName_)) {
        LogKey("POPClient.UserRejected");
        ok = false;
    } else if (!Command("PASS", password_, true)) {
        LogKey("POPClient.BadPassword");
        ok = false;
    } else {
        ok = Stat();
    }
    if (!ok) {
        LogLastLine();
        Quit();
    }
}

std::string POPMailbox::ServerText() const {
    return settings_.server.name + ":" + std::to_string(settings_.server.port);
}

TlsClientOptions POPMailbox::TlsOptions() const {
    TlsClientOptions options;
    options.serverName = settings_.server.name;
    options.verify = settings_.tls.verify;
    options.caFile = settings_.tls.caFile;
    constexpr uint32_t kLongest = INT_MAX / 1000;
    // Capped at INT_MAX / 1000 seconds so the product fits an int: a setting of 3000000 becomes
    // 2147483 seconds, 2147483000 ms.
    options.timeoutMs = static_cast<int>(std::min(settings_.timeoutSeconds, kLongest) * 1000);
    return options;
}

// CAPA, and STLS when listed; false (logged) when the login must not go on.
bool POPMailbox::StartTlsInDialogue() {
    bool offered = false;
    if (Command("CAPA", "")) {
        // The lines after a positive CAPA reply, up to a lone ".", are capabilities; n counts them
        // against kPOPCapabilityLines.
        for (size_t n = 0;; ++n) {
            if (!channel_->GetLine() || !channel_->LastLineEnded()) {
                LogLastLine();
                return false;
            }
            const std::string& line = channel_->LastLine();
            if (line == ".") break;
            if (n >= kPOPCapabilityLines) {
                Log("The capability list of the POP3 server " + ServerText() + " is too long");
                return false;
            }
            if (settings_.logDetail >= 3) Log("< " + line);
            // Only a line's first word counts, in any case; a line without a space is compared
            // whole.
            if (EqualsNoCase(line.substr(0, line.find(' ')), "STLS")) offered = true;
        }
    } else if (channel_->InputEnd() != ChannelEnd::kOpen || channel_->SendFailed()) {
        LogLastLine();
        return false;
    }
    if (!offered) {
        // Under "starttls" the login goes on without TLS, and the clear-text checks in Login
        // decide what follows.
        if (settings_.tls.mode != TlsMode::kRequired) return true;
        Log("The POP3 server " + ServerText() +
            " offers no STLS and POPTLS is \"required\": no login");
        return false;
    }
    if (!Command("STLS", "")) {
        Log("The POP3 server " + ServerText() + " refused STLS");
        LogLastLine();
        return false;
    }
    std::string error;
    // The plain stream is taken from the channel, wrapped in TLS and put back, so the channel
    // reads and writes through TLS from here on.
    std::unique_ptr<ChannelStream> tls = StartTls(channel_->ReleaseStream(), TlsOptions(), &error);
    if (!tls) {
        Log("TLS with " + ServerText() + ": " + error);
        return false;
    }
    channel_->ReplaceStream(std::move(tls));
    tls_ = true;
    if (settings_.logDetail >= 3) Log("TLS started with " + ServerText());
    return true;
}

void POPMailbox::Quit() {
    // QUIT goes only to an open session; its positive reply is what EndSession reports.
    // currentMessage_ is left for Login to reset.
    if (connected_ && channel_) quitConfirmed_ = Command("QUIT", "");
    channel_.reset();
    connected_ = false;
    messageCount_ = 0;
}

// Reads the message of a positive RETR into a new work file; its name, or empty when the
// message did not arrive whole or could not be stored (the file is then gone).
std::string POPMailbox::Receive() {
    std::string path;
    FileHandle file = settings_.makeWorkFile(settings_.directory, kMessageExtension, path);
    bool stored = static_cast<bool>(file);
    // Not deleted on the server: it stays there until it can be stored.
    if (!stored)
        Log("Could not create a file for the message in " + settings_.directory + ": " +
            LastSystemErrorText() + "; the message stays on the POP3 server");
    // Tracks whether the next part begins a line, since GetLinePart can deliver a long line in
    // several parts and only a line's start is tested for "." and unstuffed.
    bool atLineStart = true;
    for (;;) {
        bool got = channel_->GetLinePart();
        bool ended = channel_->LastLineEnded();
        if (!got || (!ended && channel_->InputEnd() != ChannelEnd::kOpen)) {
            Log(std::string("The message was not received whole (") +
                ChannelEndText(channel_->InputEnd()) + ")");
            file.Close();
            // The partial file is removed and the session dropped without a DELE, so the message
            // stays on the server.
            if (!path.empty()) FileDelete(path);
            Quit();
            return std::string();
        }
        std::string_view data = channel_->LastLine();
        // Tested before unstuffing, so only a bare "." ends the message; "..From" is stored as
        // ".From".
        if (atLineStart && ended && data == ".") break;
        // A line that begins with "." came with one more in front of it.
        if (atLineStart && !data.empty() && data.front() == '.') data.remove_prefix(1);
        // After a failed write no more are tried, but the message is still read to its end so the
        // dialogue stays in step with the server.
        if (stored) stored = file.WriteString(data) && (!ended || file.WriteEol());
        atLineStart = ended;
    }
    // Sync and a checked close make a write error that shows only at flush or close still fail the
    // message.
    if (stored) stored = file.Sync() && file.CloseChecked();
    std::string why = file.LastErrorText();
    file.Close();
    if (!stored) {
        // An empty path means the file was never created, which was already logged.
        if (!path.empty()) {
            Log("Could not store the message in " + path + ": " + why +
                "; the message stays on the POP3 server");
            FileDelete(path);
        }
        return std::string();
    }
    return path;
}

std::string POPMailbox::FetchNext() {
    if (!connected_) Login();
    // messageCount_ below currentMessage_ means every message was fetched, or there were none, so
    // the session ends; POP3 carries out the session's DELEs at that QUIT.
    if (!connected_ || messageCount_ < currentMessage_) {
        Quit();
        return std::string();
    }
    // currentMessage_ moves on only in DeleteFetched, so a message that was refused or not stored
    // is asked for again by the next call.
    if (!Command("RETR", std::to_string(currentMessage_))) {
        // Refused: the connection stays and the message stays current. Lost: start afresh.
        if (channel_->InputEnd() != ChannelEnd::kOpen || channel_->SendFailed()) Quit();
        return std::string();
    }
    return Receive();
}

bool POPMailbox::DeleteFetched() {
    if (connected_ && Command("DELE", std::to_string(currentMessage_))) {
        ++currentMessage_;
        // After the last message, Quit sends the QUIT that makes the deletions take effect.
        if (messageCount_ < currentMessage_) Quit();
        return true;
    }
    Log("Could not delete message.");
    if (!connected_) {
        Log("Not connected to the POP3 server");
        return false;
    }
    LogLastLine();
    // A refused DELE keeps the session; a lost connection closes it so the next fetch logs in
    // again.
    if (channel_->InputEnd() != ChannelEnd::kOpen || channel_->SendFailed()) Quit();
    return false;
}

bool POPMailbox::EndSession() {
    Quit();
    // When no session was open, Quit leaves quitConfirmed_ as the last QUIT or Login set it.
    return quitConfirmed_;
}

std::unique_ptr<POPMailbox> NewPOPMailbox(POPClientSettings settings) {
    return std::make_unique<POPMailbox>(std::move(settings));
}

void SetPOPLogin(POPMailbox& mailbox, std::string_view userName, std::string_view password) {
    mailbox.SetLogin(userName, password);
}

bool FetchNextMessage(POPMailbox& mailbox, std::string& fileName) {
    fileName = mailbox.FetchNext();
    // An empty name means nothing was fetched, whether the mailbox was empty or an error was
    // logged.
    return !fileName.empty();
}

bool DeleteFetchedMessage(POPMailbox& mailbox) {
    return mailbox.DeleteFetched();
}

void DisposePOPMailbox(std::unique_ptr<POPMailbox>& mailbox) {
    // Destroying the mailbox ends an open session with QUIT first.
    mailbox.reset();
}

}  // namespace vorna
