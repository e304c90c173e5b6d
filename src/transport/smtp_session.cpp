// SMTP sessions: the connection, greeting, TLS and login of one server address, and the
// mail transactions on it, in lock-step or pipelined.
#include "transport/smtp_session.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "delivery/wire_form.h"
#include "platform/files.h"
#include "transport/encodings.h"
#include "transport/socket_channel.h"

namespace vorna {

namespace {

// Indexed by the SmtpAuthMechanism value. GreetServer walks this table from the last entry down,
// so among offered mechanisms CRAM-MD5 is chosen first, then LOGIN, then PLAIN.
constexpr std::array<std::string_view, kSmtpAuthMechanismCount> kMechanismNames{
    "CHEAT", "PLAIN", "LOGIN", "CRAM-MD5"};

constexpr std::string_view kConnectionLost = "Connection lost";
constexpr uint32_t kLargestPort = 65535;
constexpr int kMillisecondsPerSecond = 1000;

std::string Bracketed(std::string_view address) {
    // An empty address gives "<>". An address already starting with '<' is sent unchanged; "a@b"
    // becomes "<a@b>".
    if (!address.empty() && address.front() == '<') return std::string(address);
    return "<" + std::string(address) + ">";
}

// "250-...": a line of a reply that has more lines after it.
bool IsReplyContinuation(std::string_view line) {
    auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    // "250-SIZE 1000" gives true, while "250 OK" and "25" give false. The size check comes first,
    // so indexing stays in range.
    return line.size() >= 4 && digit(0) && digit(1) && digit(2) && line[3] == '-';
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        // ASCII letters only, independent of the locale. EHLO keywords are compared in upper case.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// The words of text, split at blanks.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < text.size()) {
        // Only the space character separates words, and runs of spaces are skipped. "AUTH  PLAIN
        // LOGIN" gives "AUTH", "PLAIN" and "LOGIN"; a tab stays inside a word.
        size_t start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

int TimeoutMs(uint32_t seconds) {
    // 2147483 s × 1000 = 2147483000 ms, which is below INT_MAX (2147483647). Any larger count is
    // clamped to that before multiplying.
    constexpr uint32_t kLongest = 2147483;  // fits a signed millisecond count
    return static_cast<int>(std::min(seconds, kLongest)) * kMillisecondsPerSecond;
}

// Opens the TCP connection; nullptr and the reason in error on failure.
std::unique_ptr<ChannelStream> ConnectToHost(const SmtpConnector& connect, const IpAddress& address,
                                             uint32_t port, int timeoutMs, std::string& error) {
    // A none address never reaches a connect call; the error reads as a permanent-looking 500
    // line.
    if (address.IsNone()) {
        error = "500 Unknown host";
        return nullptr;
    }
    std::string reason;
    std::unique_ptr<ChannelStream> stream;
    // A port above 65535 skips the attempt entirely. The stream stays null and the error carries
    // no reason in parentheses.
    if (port <= kLargestPort) {
        auto tcpPort = static_cast<uint16_t>(port);
        // A connector set in the settings replaces the plain TCP connect, with the same arguments.
        stream = connect ? connect(address, tcpPort, timeoutMs, &reason)
                         : ConnectTcp(address, tcpPort, timeoutMs, &reason);
    }
    if (!stream) {
        error = "Failed to connect to " + AddressToText(address, true);
        if (!reason.empty()) error += " (" + reason + ")";
    }
    return stream;
}

// The message file, opened and its first block read before any command of a transaction
// is sent, so that a file that cannot be read never leaves a transaction half done.
// Bytes given to go before the file (a recipient's own header fields) come first.
class MessageSource {
  public:
    // The first block is read before leading_ is stored. Otherwise Next would find leading_ set,
    // clear it, and never read the file's first block.
    bool Open(std::string_view path, std::string_view leading = {}) {
        file_ = FileOpenExisting(path, false);
        if (!file_ || !Next()) return false;
        leading_ = leading;
        return true;
    }
    // The next block into Block(); false at the end or on a read error (see Failed).
    bool Next() {
        // First call after Open: the leading bytes have been handed out, so dropping them makes
        // Block return the file's first block, already in block_.
        if (!leading_.empty()) {
            leading_ = {};  // the file's first block was read by Open
            return true;
        }
        // A negative count marks a failed read. Zero leaves an empty block with Next still
        // returning true, and the empty Block ends SendMessageBody's loop.
        long n = file_.ReadBlock(block_.data(), block_.size());
        failed_ = n < 0;
        length_ = failed_ ? 0 : static_cast<size_t>(n);
        return !failed_;
    }
    std::string_view Block() const {
        return leading_.empty() ? std::string_view(block_.data(), length_) : leading_;
    }
    bool Failed() const { return failed_; }

  private:
    std::string_view leading_;
    FileHandle file_;
    std::array<char, kSmtpBodyBlockSize> block_{};
    size_t length_ = 0;
    bool failed_ = false;
};

// One command of a transaction and the recipient it names.
struct Step {
    enum class Kind : uint8_t { kReset, kMail, kRecipient, kData } kind;
    size_t index = 0;  // of the recipient
    std::string line;
};

}  // namespace

// Rejects control bytes (below 0x20, and 0x7F) such as CR and LF, which would split the command
// line. Rejects overlong addresses too; an empty address passes.
bool IsSendableAddress(std::string_view address) {
    if (address.size() > kSmtpAddressLimit) return false;
    for (unsigned char c : address) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Nullopt when the batch may go. A bad sender refuses every recipient for good, while an
// unreadable file leaves them all waiting, in both cases with localFailure set.
std::optional<TransactionOutcome> RefusedBeforeSending(const SmtpClientSettings& settings,
                                                       std::string_view sender,
                                                       std::string_view messagePath,
                                                       size_t recipients) {
    TransactionOutcome outcome;
    outcome.localFailure = true;
    if (!IsSendableAddress(sender)) {
        LogLine(settings.identity, "Sender address refused before sending: " + std::string(sender));
        outcome.fates =
            AllRecipients(recipients, RecipientFate::kRefused, "the sender address cannot be sent");
        return outcome;
    }
    MessageSource message;
    if (!message.Open(messagePath)) {
        LogLine(settings.identity,
                "Message file " + std::string(messagePath) + " cannot be read; nothing sent");
        outcome.fates =
            AllRecipients(recipients, RecipientFate::kWaiting, "the message file cannot be read");
        return outcome;
    }
    return std::nullopt;
}

std::string_view SmtpAuthMechanismName(SmtpAuthMechanism mechanism) {
    // No range check: the value must be below kSmtpAuthMechanismCount.
    return kMechanismNames[static_cast<size_t>(mechanism)];
}

// Fields are joined with newlines. Identity, log detail, language and timeouts are not part of it,
// so settings differing only in those give the same key.
std::string SmtpSessionKey(const SmtpClientSettings& s) {
    // The password is part of it: a changed one must not go on using the old login.
    std::string key = s.domain + '\n' + s.server + '\n' + std::to_string(s.port) + '\n' +
                      std::to_string(static_cast<int>(s.tls.mode)) + std::to_string(s.tls.verify) +
                      std::to_string(s.tls.clearTextLogin) + s.tls.caFile + '\n' +
                      std::to_string(s.useSmtpAuth) + std::to_string(s.usePopBeforeSmtp) +
                      AddressToText(s.popBeforeSmtpAddress, true) + ':' +
                      std::to_string(s.popBeforeSmtpPort) + '\n' + s.userName + '\n' + s.password +
                      '\n' + s.resolver.nameServer + ':' + std::to_string(s.resolver.port);
    return key;
}

// The connection and its state: what one transaction after another talks through.
class SmtpSession::Dialogue {
  public:
    Dialogue(const SmtpClientSettings& settings, std::string serverName, uint16_t port)
        : s_(settings),
          serverName_(std::move(serverName)),
          port_(port),
          detailed_(settings.logDetail >= 2) {}

    SessionOpening Open(const IpAddress& address, std::string& problem);
    TransactionOutcome Transact(std::string_view sender, std::string_view messagePath,
                                const std::vector<std::string>& batch, bool reset,
                                std::string_view leading);
    void Quit();
    // Each transaction logs under its caller's identity and detail.
    void Follow(const SmtpClientSettings& settings) {
        // Only logging and language follow the caller. Server, login and TLS settings stay as
        // given when the dialogue was built.
        s_.identity = settings.identity;
        s_.logDetail = settings.logDetail;
        s_.language = settings.language;
        detailed_ = settings.logDetail >= 2;
    }
    bool Usable() const { return channel_ && !lost_; }
    bool Pipelining() const { return pipelining_; }
    std::string ServerText() const {
        return AddressToText(address_, true) + ":" + std::to_string(port_);
    }

  private:
    void Log(std::string_view text) const { LogLine(s_.identity, text); }
    std::string Text(std::string_view key, std::string_view fallback,
                     std::string_view a = {}) const;
    // The server's last reply refused for good (5xx), not for now (4xx).
    bool RefusedForGood() const {
        const std::string& line = channel_->LastLine();
        // A lost connection never counts as a refusal for good, even when the last line read began
        // with '5'.
        return !lost_ && !line.empty() && line[0] == '5';
    }
    std::string Refusal(std::string_view command) const {
        return std::string(command) + ": " + channel_->LastLine();
    }

    void LogRefused(std::string_view command) const {
        Log(Text("SMTPOut.CommandRejected", "The SMTP server refused the command %a", command));
        Log(channel_->LastLine());
    }

    // False when the login must not be made (the reason in failure_).
    bool POPBeforeSMTP();
    bool GreetServer();
    bool Ehlo(bool& useHelo, std::array<bool, kSmtpAuthMechanismCount>& offered);
    bool StartTlsInDialogue();
    TlsClientOptions TlsOptions(uint32_t timeoutSeconds) const;
    bool Authenticate(SmtpAuthMechanism mechanism);
    bool SendCommand(std::string_view command);
    bool SendLogged(std::string_view line, std::string_view shown);
    bool ReadLogged(std::string& line);
    bool SendMessageBody(MessageSource& message, bool& readFailed);
    // The reply of a step; false when none could be read.
    bool ReadReply(uint8_t& replyClass);

    SmtpClientSettings s_;
    std::string serverName_;
    uint16_t port_;
    bool detailed_;
    std::unique_ptr<SocketChannel> channel_;
    bool lost_ = false;
    IpAddress address_;
    bool tls_ = false;               // the dialogue runs inside TLS
    bool startTlsOffered_ = false;   // the last EHLO listed STARTTLS
    bool pipelining_ = false;        // the last EHLO listed PIPELINING
    bool quitAfterRefusal_ = false;  // the login ended on our side: the server gets QUIT
    bool endSent_ = false;           // the "." that ends the message went out
    std::string failure_;            // why the login failed, when not the server's last line
};

std::string SmtpSession::Dialogue::Text(std::string_view key, std::string_view fallback,
                                        std::string_view a) const {
    // A language entry wins. Otherwise the first "%a" in the fallback is replaced: "...command %a"
    // with "DATA" ends in "command DATA".
    if (FindText(s_.language, key)) return TextToBufferA(s_.language, key, a);
    std::string text(fallback);
    if (size_t at = text.find("%a"); at != std::string::npos) text.replace(at, 2, a);
    return text;
}

bool SmtpSession::Dialogue::POPBeforeSMTP() {
    // This login has no TLS of its own.
    if (!PasswordMayGoWithoutTls(s_.tls)) {
        failure_ =
            "POP-before-SMTP would send the password without TLS: not done (ClearTextLogin "
            "allows it); the mail waits";
        return false;
    }
    // Only the TLS check returns false. A refused or failed POP3 login still returns true and the
    // SMTP connection goes ahead, logged only at detail 2 or more.
    bool loggedIn = false;
    bool lost = false;
    std::string error;
    std::unique_ptr<ChannelStream> stream =
        ConnectToHost(s_.connect, s_.popBeforeSmtpAddress, s_.popBeforeSmtpPort,
                      TimeoutMs(s_.popTimeoutSeconds), error);
    if (stream) {
        SocketChannel pop(std::move(stream), ReplyStyle::kPop3);
        pop.SetTimeout(s_.popTimeoutSeconds);
        size_t sent = 0;
        // The greeting must be positive before USER, and each step runs only if the one before
        // succeeded.
        loggedIn = pop.PositiveReply(lost);
        if (loggedIn) {
            pop.SendText("USER ", sent);
            pop.SendLine(s_.userName, sent);
            loggedIn = pop.PositiveReply(lost);
        }
        if (loggedIn) {
            // Say so once, as for every clear password.
            std::string where = AddressToText(s_.popBeforeSmtpAddress, true) + ":" +
                                std::to_string(s_.popBeforeSmtpPort);
            if (s_.tls.mode != TlsMode::kOff && FirstClearTextLogin("POP3 " + where))
                Log("Warning: the password goes to the POP3 server " + where +
                    " over a connection without TLS");
            pop.SendText("PASS ", sent);
            pop.SendLine(s_.password, sent);
            loggedIn = pop.PositiveReply(lost);
        }
        // QUIT is sent unless the connection was lost; its reply is read only to consume it.
        if (!lost) {
            pop.SendLine("QUIT", sent);
            (void)pop.ReplyClass();
        }
    }
    if (detailed_ && !loggedIn)
        Log(lost ? "Lost connection during POP3 login" : "POP3 login failed");
    return true;
}

bool SmtpSession::Dialogue::SendLogged(std::string_view line, std::string_view shown) {
    size_t sent = 0;
    // The shown text is logged instead of the line, so secrets stay out of the log. The line is
    // logged even when sending failed, which marks the connection lost.
    bool ok = channel_->SendLine(line, sent);
    if (!ok) lost_ = true;
    Log("> " + std::string(shown));
    return ok;
}

bool SmtpSession::Dialogue::ReadLogged(std::string& line) {
    if (!channel_->ReadLine(line)) {
        lost_ = true;
        return false;
    }
    Log("< " + line);
    return true;
}

TlsClientOptions SmtpSession::Dialogue::TlsOptions(uint32_t timeoutSeconds) const {
    TlsClientOptions options;
    // The TLS layer gets the server name, not the address, for the verification that verify and
    // caFile configure.
    options.serverName = serverName_;
    options.verify = s_.tls.verify;
    options.caFile = s_.tls.caFile;
    options.timeoutMs = TimeoutMs(timeoutSeconds);
    return options;
}

// EHLO and its reply: the AUTH mechanisms and STARTTLS offered. useHelo when refused.
bool SmtpSession::Dialogue::Ehlo(bool& useHelo,
                                 std::array<bool, kSmtpAuthMechanismCount>& offered) {
    std::string ehlo = "EHLO " + s_.domain;
    bool ok = SendLogged(ehlo, ehlo);
    // Every offer is cleared before reading. The EHLO after STARTTLS thus replaces what the server
    // listed before TLS.
    useHelo = false;
    offered = {};
    startTlsOffered_ = false;
    pipelining_ = false;
    for (bool more = true; ok && more;) {
        std::string line;
        if (!ReadLogged(line)) {
            ok = false;
            break;
        }
        // Any reply not of class 2 ends the read. HELO is then tried unless the connection was
        // lost.
        if (line.empty() || line[0] != '2') {
            ok = false;
            // The rest of a refusal of several lines must not be taken for HELO's reply.
            while (IsReplyContinuation(line) && ReadLogged(line)) {
            }
            useHelo = !lost_;
            break;
        }
        // "250-AUTH PLAIN LOGIN" sets more and, after the first four characters, gives the words
        // "AUTH", "PLAIN" and "LOGIN", marking PLAIN and LOGIN offered.
        more = line.size() > 3 && line[3] == '-';
        // A line such as "250 " holds no keyword.
        if (line.size() <= 4) continue;
        std::string upper = UpperAscii(std::string_view(line).substr(4));
        std::vector<std::string_view> words = Words(upper);
        if (words.empty()) continue;
        if (words.front() == "STARTTLS") startTlsOffered_ = true;
        if (words.front() == "PIPELINING") pipelining_ = true;
        // Mechanisms are recorded only when SMTP AUTH is configured. Without it offered stays all
        // false and GreetServer tries no login.
        if (!s_.useSmtpAuth || words.front() != "AUTH") continue;
        for (size_t w = 1; w < words.size(); ++w) {
            for (size_t m = 0; m < kSmtpAuthMechanismCount; ++m) {
                if (words[w] == kMechanismNames[m]) offered[m] = true;
            }
        }
    }
    return ok;
}

// STARTTLS and the handshake; afterwards the dialogue starts afresh with EHLO.
bool SmtpSession::Dialogue::StartTlsInDialogue() {
    if (!SendLogged("STARTTLS", "STARTTLS")) return false;
    uint8_t replyClass = channel_->ReplyClass();
    // Zero or kReplyLost means no reply could be read.
    if (replyClass == 0 || replyClass == kReplyLost) {
        lost_ = true;
        return false;
    }
    Log("< " + channel_->LastLine());
    if (replyClass != 2) {
        failure_ = "The SMTP server " + ServerText() + " refused STARTTLS";
        // The refusal happened on the server's side, so Open ends the session with QUIT.
        quitAfterRefusal_ = true;
        return false;
    }
    std::string error;
    // The channel's stream moves into the TLS layer. If the handshake fails, that stream is gone,
    // hence lost_.
    std::unique_ptr<ChannelStream> tls =
        StartTls(channel_->ReleaseStream(), TlsOptions(s_.replyTimeoutSeconds), &error);
    if (!tls) {
        failure_ = "TLS with " + ServerText() + ": " + error;
        lost_ = true;
        return false;
    }
    channel_->ReplaceStream(std::move(tls));
    tls_ = true;
    Log("TLS started with " + ServerText());
    return true;
}

// The order is: EHLO, then STARTTLS and a fresh EHLO when wanted and offered, then the
// TLS-required and clear-password checks, one AUTH, and finally HELO when EHLO was refused.
bool SmtpSession::Dialogue::GreetServer() {
    bool useHelo = false;
    std::array<bool, kSmtpAuthMechanismCount> offered{};
    bool ok = Ehlo(useHelo, offered);
    TlsMode mode = s_.tls.mode;
    // Implicit TLS is not wanted here, because Open already set tls_ before the greeting.
    bool wanted = mode == TlsMode::kStartTls || mode == TlsMode::kRequired;
    if (ok && !tls_ && wanted && startTlsOffered_) {
        if (!StartTlsInDialogue()) return false;
        ok = Ehlo(useHelo, offered);  // what the server offers inside TLS counts
    }
    // This also fires when EHLO was refused, since no STARTTLS offer was read then; only a lost
    // connection skips it.
    if (mode == TlsMode::kRequired && !tls_ && !lost_) {
        failure_ = "The SMTP server " + ServerText() +
                   " offers no STARTTLS and SMTPTLS is \"required\": nothing is sent";
        quitAfterRefusal_ = true;
        return false;
    }
    // A STARTTLS missing from the reply may have been deleted on the way: no login then.
    if (ok && s_.useSmtpAuth && !tls_ && !PasswordMayGoWithoutTls(s_.tls)) {
        // The check runs only when AUTH is configured: without a password to protect, a plain
        // connection may go on.
        failure_ = "The SMTP server " + ServerText() +
                   " offers no STARTTLS: no password is sent without TLS (ClearTextLogin allows "
                   "it); the mail waits";
        quitAfterRefusal_ = true;
        return false;
    }
    if (ok && s_.useSmtpAuth) {
        // Highest index first; exactly one mechanism is tried, and if it fails no other offered
        // one is attempted.
        for (size_t m = kSmtpAuthMechanismCount; m-- > 0;) {
            if (!offered[m]) continue;
            auto mechanism = static_cast<SmtpAuthMechanism>(m);
            bool clearText =
                mechanism == SmtpAuthMechanism::kPlain || mechanism == SmtpAuthMechanism::kLogin;
            // "off" is the operator's own choice of a plain connection: no warning then.
            if (clearText && !tls_ && mode != TlsMode::kOff &&
                FirstClearTextLogin("SMTP " + ServerText()))
                Log("Warning: the password goes to the SMTP server " + ServerText() +
                    " over a connection without TLS");
            ok = Authenticate(mechanism);
            break;
        }
    }
    // After a refused EHLO, ok is false, so AUTH was skipped; ok is now HELO's result alone.
    if (useHelo) {
        std::string helo = "HELO " + s_.domain;
        size_t sent = 0;
        ok = channel_->SendLine(helo, sent) && channel_->PositiveReply(lost_);
        // Sending status is checked after the reply read as well, so a failed send marks the
        // connection lost.
        if (channel_->SendFailed()) lost_ = true;
        Log("> " + helo);
    }
    return ok;
}

bool SmtpSession::Dialogue::Authenticate(SmtpAuthMechanism mechanism) {
    std::string command = "AUTH " + std::string(SmtpAuthMechanismName(mechanism));
    std::string shown = command;
    // PLAIN goes in the AUTH line itself: base64 of NUL, user, NUL, password. The log shows
    // kSecretMark in its place.
    if (mechanism == SmtpAuthMechanism::kPlain) {
        std::string credentials;
        credentials += '\0';
        credentials += s_.userName;
        credentials += '\0';
        credentials += s_.password;
        command += " " + Base64Encode(credentials);
        shown += " " + std::string(kSecretMark);
    }
    bool success = SendLogged(command, shown);
    bool lastLogged = false;
    std::string line;
    // A server challenge: one line of class 3, logged.
    auto challenge = [&]() {
        // A non-3 line is neither logged nor accepted. The exchange then ends as a failure.
        if (!channel_->ReadLine(line)) {
            lost_ = true;
            return false;
        }
        if (line.empty() || line[0] != '3') return false;
        Log("< " + line);
        lastLogged = true;
        return true;
    };
    // LOGIN: one challenge before the user name and one before the password, each answered in
    // base64. lastLogged is reset so the final reply gets logged.
    if (success && mechanism == SmtpAuthMechanism::kLogin) {
        success = challenge() && SendLogged(Base64Encode(s_.userName), kSecretMark);
        lastLogged = false;
        success = success && challenge() && SendLogged(Base64Encode(s_.password), kSecretMark);
        lastLogged = false;
    } else if (success && mechanism == SmtpAuthMechanism::kCramMd5) {
        success = challenge();
        lastLogged = false;
        if (success) {
            // The challenge text follows the first four characters ("334 "); min keeps a shorter
            // line from throwing. The answer is "user hexdigest" in base64.
            std::string_view encoded =
                std::string_view(line).substr(std::min<size_t>(4, line.size()));
            uint8_t digest[kDigestSize];
            HMACMD5(Base64Decode(encoded), s_.password, digest);
            std::string response = s_.userName + " " + DigestToHex(digest);
            success = SendLogged(Base64Encode(response), kSecretMark);
        }
    }
    if (success) {
        // This reads the reply to the last credentials sent, or to the AUTH line for PLAIN.
        uint8_t replyClass = channel_->ReplyClass();
        if (replyClass == 0 || replyClass == kReplyLost) lost_ = true;
        // Only a completion reply ends the exchange; a further challenge is no success.
        success = replyClass == 2;
    }
    // The final reply is logged here unless a challenge just logged it or the connection is gone.
    if (!lastLogged && !lost_) Log("< " + channel_->LastLine());
    return success;
}

bool SmtpSession::Dialogue::SendCommand(std::string_view command) {
    size_t sent = 0;
    // sent sums bytes reported by SendLine and Flush. A total other than the command plus its two
    // line-ending bytes fails without marking the connection lost.
    bool ok = channel_->SendLine(command, sent);
    sent += channel_->Flush();
    if (!ok || channel_->SendFailed()) {
        lost_ = true;
        return false;
    }
    if (sent != command.size() + 2) return false;
    return channel_->PositiveReply(lost_);
}

bool SmtpSession::Dialogue::ReadReply(uint8_t& replyClass) {
    replyClass = channel_->ReplyClass();
    // Zero or kReplyLost marks the connection lost. Any other class is left for the caller to
    // judge.
    if (replyClass == 0 || replyClass == kReplyLost) lost_ = true;
    return !lost_;
}

// The message in its wire form (wire_form.h), dot-stuffed, then the ".".
bool SmtpSession::Dialogue::SendMessageBody(MessageSource& message, bool& readFailed) {
    readFailed = false;
    bool allWell = true;
    // Dot-stuffing is done by WireForm.Of on each block.
    WireForm wire(true);
    size_t sent = 0;
    // The first block is already loaded by Open. After each block is sent the next one is read,
    // and the empty block at end of file ends the loop.
    for (std::string_view block = message.Block(); !block.empty(); block = message.Block()) {
        std::string_view out = wire.Of(block);
        if (!channel_->SendBlock(out, sent)) {
            allWell = false;
            break;
        }
        if (!message.Next()) {
            // A read error returns before the final dot and without touching lost_. Transact then
            // drops the connection so that the server discards the partial message.
            readFailed = true;
            return false;
        }
    }
    if (allWell) {
        // Whatever WireForm returns for the end goes out before the terminating dot, when not
        // empty.
        std::string_view end = wire.End();
        if (!end.empty()) allWell = channel_->SendData(end, sent);
    }
    if (allWell) allWell = channel_->SendData(".\r\n", sent);
    channel_->Flush();
    if (!allWell || channel_->SendFailed()) {
        lost_ = true;
        return false;
    }
    // Set before the reply is read. A connection lost from here on leaves lostBeforeData false,
    // since the server may already hold the message.
    endSent_ = true;
    return channel_->PositiveReply(lost_);
}

SessionOpening SmtpSession::Dialogue::Open(const IpAddress& address, std::string& problem) {
    // POP-before-SMTP runs before every SMTP connection of this dialogue, if configured.
    if (s_.usePopBeforeSmtp && !POPBeforeSMTP()) {
        Log(failure_);
        problem = failure_;
        return SessionOpening::kLocal;  // our own setting: no other address helps
    }
    address_ = address;
    std::string error;
    std::unique_ptr<ChannelStream> stream =
        ConnectToHost(s_.connect, address, port_, TimeoutMs(s_.greetingTimeoutSeconds), error);
    // Implicit TLS wraps the stream before the greeting is read; a failed handshake leaves the
    // stream null and the address unreachable.
    if (stream && s_.tls.mode == TlsMode::kImplicit) {
        std::string reason;
        stream = StartTls(std::move(stream), TlsOptions(s_.greetingTimeoutSeconds), &reason);
        if (!stream) error = "TLS with " + ServerText() + ": " + reason;
        tls_ = stream != nullptr;
    }
    bool connected = false;
    if (stream) {
        channel_ = std::make_unique<SocketChannel>(std::move(stream), ReplyStyle::kSmtp);
        channel_->SetTimeout(s_.greetingTimeoutSeconds);
        // The greeting must be positive. A negative one gives the server's line as the error, a
        // missing one the channel's end text.
        connected = channel_->PositiveReply(lost_);
        if (!connected) {
            std::string server = AddressToText(address, true);
            error = lost_ ? "No greeting from " + server + " (" +
                                std::string(ChannelEndText(channel_->InputEnd())) + ")"
                          : "Greeting from " + server + ": " + channel_->LastLine();
        }
    }
    // Unreachable rather than refused, so a caller may try the next address.
    if (!connected) {
        Log(Text("SMTPOut.CantConnect", "Could not connect to the SMTP server"));
        Log(error);
        problem = error;
        channel_.reset();
        return SessionOpening::kUnreachable;
    }
    // The greeting timeout applies only until here; every later reply uses the reply timeout.
    channel_->SetTimeout(s_.replyTimeoutSeconds);
    if (!GreetServer()) {
        Log(Text("SMTPOut.CantLogin", "The SMTP server refused the login"));
        // The problem is our own reason first, then a lost connection, then the server's last
        // line.
        problem = !failure_.empty() ? failure_
                  : lost_           ? std::string(kConnectionLost)
                                    : channel_->LastLine();
        Log(problem);
        // QUIT goes only after a refusal decided on our side with the connection intact.
        if (quitAfterRefusal_ && !lost_) (void)SendCommand("QUIT");
        channel_.reset();
        return SessionOpening::kRefused;
    }
    return SessionOpening::kOpen;
}

// The steps go out in groups (one command at a time without PIPELINING), each group's
// replies read in order before the next group. A refused MAIL ends the transaction; DATA
// follows the last RCPT in its group, or, in lock-step, only when a recipient was taken.
TransactionOutcome SmtpSession::Dialogue::Transact(std::string_view sender,
                                                   std::string_view messagePath,
                                                   const std::vector<std::string>& batch,
                                                   bool reset, std::string_view leading) {
    TransactionOutcome outcome;
    // Every recipient starts waiting; only replies or local checks change that.
    outcome.fates = AllRecipients(batch.size(), RecipientFate::kWaiting);
    std::vector<RecipientFate>& fates = outcome.fates.fates;
    std::string& problem = outcome.fates.problem;
    // A dead session sends nothing and reports the loss as before data.
    if (!Usable()) {
        problem = kConnectionLost;
        outcome.lostBeforeData = true;
        return outcome;
    }
    if (!IsSendableAddress(sender)) {
        Log("Sender address refused before sending: " + std::string(sender));
        outcome.localFailure = true;
        outcome.fates = AllRecipients(batch.size(), RecipientFate::kRefused,
                                      "the sender address cannot be sent");
        return outcome;
    }
    MessageSource message;
    // The file is opened before the first command, so an unreadable file sends nothing at all.
    if (!message.Open(messagePath, leading)) {
        Log("Message file " + std::string(messagePath) + " cannot be read; nothing sent");
        outcome.localFailure = true;
        problem = "the message file cannot be read";
        return outcome;
    }

    std::vector<std::string>& replies = outcome.fates.replies;
    replies.assign(batch.size(), {});
    std::vector<Step> steps;
    // RSET is sent when Send saw an earlier transaction on this session, clearing anything it left
    // behind.
    if (reset) steps.push_back({Step::Kind::kReset, 0, "RSET"});
    steps.push_back({Step::Kind::kMail, 0, "MAIL FROM:" + Bracketed(sender)});
    for (size_t i = 0; i < batch.size(); ++i) {
        // An unsendable recipient is refused with no RCPT. The others still go.
        if (!IsSendableAddress(batch[i])) {
            Log("Recipient address refused before sending: " + batch[i]);
            fates[i] = RecipientFate::kRefused;
            replies[i] = "the address cannot be sent";
            continue;
        }
        steps.push_back({Step::Kind::kRecipient, i, "RCPT TO:" + Bracketed(batch[i])});
    }
    // The last step is MAIL when no recipient got a step, including an empty batch; nothing is
    // sent.
    if (steps.back().kind != Step::Kind::kRecipient) return outcome;  // nobody to send to
    steps.push_back({Step::Kind::kData, 0, "DATA"});

    // Without PIPELINING every group is one command, which is lock-step.
    size_t window = pipelining_ ? kSmtpPipelineWindow : 1;
    size_t accepted = 0;
    std::vector<bool> rcptAccepted(batch.size(), false);
    bool mailRefused = false;
    bool dataOpen = false;
    bool dataRefused = false;
    bool waitReason = false;  // problem names why some recipient waits
    endSent_ = false;
    for (size_t at = 0; at < steps.size() && !lost_ && !mailRefused;) {
        size_t end = std::min(at + window, steps.size());
        // If the group would end just before DATA, DATA joins it; with steps MAIL, RCPT, RCPT,
        // DATA and a window of 3, all four go together.
        if (pipelining_ && end + 1 == steps.size()) end = steps.size();  // DATA goes along
        // DATA never starts a group when pipelining, so this test is lock-step only: DATA is
        // skipped when no recipient was taken.
        if (steps[at].kind == Step::Kind::kData && accepted == 0) break;
        size_t sent = 0;
        for (size_t i = at; i < end; ++i) {
            if (detailed_) Log("> " + steps[i].line);
            (void)channel_->SendData(steps[i].line + "\r\n", sent);
        }
        channel_->Flush();
        if (channel_->SendFailed()) {
            lost_ = true;
            break;
        }
        // Replies are matched to the steps in the order sent. A missing reply stops the loop, with
        // the connection marked lost.
        for (size_t i = at; i < end; ++i) {
            const Step& step = steps[i];
            uint8_t replyClass = 0;
            if (!ReadReply(replyClass)) break;
            if (detailed_) Log("< " + channel_->LastLine());
            switch (step.kind) {
                case Step::Kind::kReset:
                    // A server that refuses RSET cannot be trusted with a transaction:
                    // the connection is given up and the batch goes through another.
                    if (replyClass != 2) {
                        Log("The SMTP server " + ServerText() +
                            " refused RSET: " + channel_->LastLine());
                        lost_ = true;
                    }
                    break;
                case Step::Kind::kMail:
                    // A 5xx refuses every recipient, including ones already refused; a 4xx leaves
                    // them waiting. Each empty reply slot gets the server's line.
                    if (replyClass != 2) {
                        mailRefused = true;
                        LogRefused("MAIL FROM");
                        problem = Refusal("MAIL FROM");
                        bool forGood = RefusedForGood();
                        for (size_t r = 0; r < batch.size(); ++r) {
                            if (forGood) fates[r] = RecipientFate::kRefused;
                            if (replies[r].empty()) replies[r] = channel_->LastLine();
                        }
                    }
                    break;
                case Step::Kind::kRecipient:
                    // In a pipelined group, RCPT replies after a refused MAIL are still read, so
                    // that the replies stay in step, but they change nothing.
                    if (mailRefused) break;  // replies to a transaction that never began
                    if (replyClass == 2) {
                        ++accepted;
                        rcptAccepted[step.index] = true;
                    } else {
                        LogRefused(step.line);
                        replies[step.index] = channel_->LastLine();
                        // The queue shows the problem beside those that wait: a refusal
                        // for good of another recipient must not stand in for the reason
                        // they wait.
                        if (RefusedForGood()) {
                            // A refusal for good sets the problem only while no waiting reason
                            // exists. A temporary refusal always replaces it with its own.
                            fates[step.index] = RecipientFate::kRefused;
                            if (!waitReason) problem = Refusal(step.line);
                        } else {
                            problem = Refusal(step.line);
                            waitReason = true;
                        }
                    }
                    break;
                case Step::Kind::kData:
                    // DATA opens on a class-3 reply. A refusal counts only if some recipient was
                    // taken; otherwise a pipelined DATA's refusal is expected.
                    dataOpen = replyClass == 3;
                    dataRefused = !dataOpen && accepted > 0;
                    if (dataRefused) LogRefused("DATA");
                    break;
            }
            if (lost_) break;
        }
        at = end;
    }

    bool complete = false;
    if (dataOpen && accepted == 0) {
        // Pipelined DATA that a server took without any recipient: an empty message ends
        // it, and the server's answer changes no fate.
        size_t sent = 0;
        uint8_t replyClass = 0;
        // Flush must report bytes written and the send must not have failed before the reply is
        // read; any other case counts as a lost connection.
        if (channel_->SendData(".\r\n", sent) && channel_->Flush() > 0 && !channel_->SendFailed())
            (void)ReadReply(replyClass);
        else
            lost_ = true;
    } else if (dataOpen) {
        bool readFailed = false;
        complete = SendMessageBody(message, readFailed);
        if (readFailed) {
            // Inside DATA nothing but the final "." ends the message; closing the
            // connection without it makes the server drop what it has.
            Log("Message file " + std::string(messagePath) +
                " could not be read to its end; the transaction is abandoned");
            // The connection is dropped without the final dot, so the server never completes the
            // message.
            channel_.reset();
            lost_ = true;
            outcome.localFailure = true;
            problem = "the message file could not be read to its end";
            return outcome;
        }
        // Not complete and not lost means the server refused the message after the dot.
        if (!complete && !lost_) LogRefused("DATA");
        if (complete && detailed_) Log("< " + channel_->LastLine());
    }
    // Recipients the server took share one fate: delivered on completion, refused on a 5xx,
    // otherwise waiting. A loss after RCPT leaves them waiting.
    if (accepted > 0 && (dataOpen || dataRefused || lost_)) {
        // The recipients the server took share the fate of the message itself.
        RecipientFate fate = complete           ? RecipientFate::kDelivered
                             : RefusedForGood() ? RecipientFate::kRefused
                                                : RecipientFate::kWaiting;
        // The problem is replaced unless a waiting reason exists and the fate is a refusal for
        // good, so that the waiters' reason survives.
        if (!complete && (fate == RecipientFate::kWaiting || !waitReason))
            problem = lost_ ? std::string(kConnectionLost) : Refusal("DATA");
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!rcptAccepted[i]) continue;
            fates[i] = fate;
            if (!complete && !lost_) replies[i] = channel_->LastLine();
        }
    }
    if (lost_) {
        Log(kConnectionLost);
        if (problem.empty()) problem = kConnectionLost;
        // True when the loss came before the final dot went out, so the server cannot have the
        // message.
        outcome.lostBeforeData = !endSent_;
    }
    return outcome;
}

void SmtpSession::Dialogue::Quit() {
    if (channel_ && !lost_) {
        // The wait for QUIT's reply is capped at kSmtpQuitTimeoutSeconds.
        channel_->SetTimeout(std::min(s_.replyTimeoutSeconds, kSmtpQuitTimeoutSeconds));
        (void)SendCommand("QUIT");
    }
    channel_.reset();
    // Marking the dialogue lost makes Usable false from now on, whether or not QUIT went out.
    lost_ = true;
}

SmtpSession::SmtpSession(const SmtpClientSettings& settings, std::string serverName, uint16_t port)
    : dialogue_(std::make_unique<Dialogue>(settings, std::move(serverName), port)) {}

SmtpSession::~SmtpSession() = default;

SessionOpening SmtpSession::Open(const IpAddress& address, std::string* problem) {
    address_ = address;
    std::string reason;
    SessionOpening opening = dialogue_->Open(address, reason);
    // Pipelining is reported only for a session that opened.
    pipelining_ = opening == SessionOpening::kOpen && dialogue_->Pipelining();
    if (problem) *problem = std::move(reason);
    return opening;
}

TransactionOutcome SmtpSession::Send(const SmtpClientSettings& settings, std::string_view sender,
                                     std::string_view messagePath,
                                     const std::vector<std::string>& batch,
                                     std::string_view leading) {
    dialogue_->Follow(settings);
    TransactionOutcome outcome =
        dialogue_->Transact(sender, messagePath, batch, transactions_ > 0, leading);
    ++transactions_;
    return outcome;
}

void SmtpSession::Quit() {
    dialogue_->Quit();
}

bool SmtpSession::Usable() const {
    return dialogue_->Usable();
}

std::string SmtpSession::ServerText() const {
    return dialogue_->ServerText();
}

}  // namespace vorna
