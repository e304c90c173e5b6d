// SMTP client: the dialogue of one mail transaction per batch and connection, the server's
// addresses tried in turn, and the POP3 login some servers want before they relay.
#include "transport/smtp_client.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "platform/files.h"
#include "transport/encodings.h"
#include "transport/socket_channel.h"
#include "transport/transport_settings.h"

namespace vorna {

namespace {

constexpr std::array<std::string_view, kSmtpAuthMechanismCount> kMechanismNames{
    "CHEAT", "PLAIN", "LOGIN", "CRAM-MD5"};

constexpr std::string_view kConnectionLost = "Connection lost";
constexpr uint32_t kLargestPort = 65535;
constexpr int kMillisecondsPerSecond = 1000;

// An address goes into a command line: it must not be able to end the line or carry
// another command, and it is not cut (a cut address would reach somebody else).
bool IsSendableAddress(std::string_view address) {
    if (address.size() > kSmtpAddressLimit) return false;
    for (unsigned char c : address) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string Bracketed(std::string_view address) {
    if (!address.empty() && address.front() == '<') return std::string(address);
    return "<" + std::string(address) + ">";
}

// "250-...": a line of a reply that has more lines after it.
bool IsReplyContinuation(std::string_view line) {
    auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    return line.size() >= 4 && digit(0) && digit(1) && digit(2) && line[3] == '-';
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// The words of text, split at blanks.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < text.size()) {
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
    constexpr uint32_t kLongest = 2147483;  // fits a signed millisecond count
    return static_cast<int>(std::min(seconds, kLongest)) * kMillisecondsPerSecond;
}

// Opens the TCP connection; nullptr and the reason in error on failure.
std::unique_ptr<ChannelStream> ConnectToHost(const SmtpConnector& connect, const IpAddress& address,
                                             uint32_t port, int timeoutMs, std::string& error) {
    if (address.IsNone()) {
        error = "500 Unknown host";
        return nullptr;
    }
    std::string reason;
    std::unique_ptr<ChannelStream> stream;
    if (port <= kLargestPort) {
        auto tcpPort = static_cast<uint16_t>(port);
        stream = connect ? connect(address, tcpPort, timeoutMs, &reason)
                         : ConnectTcp(address, tcpPort, timeoutMs, &reason);
    }
    if (!stream) {
        error = "Failed to connect to " + AddressToText(address, true);
        if (!reason.empty()) error += " (" + reason + ")";
    }
    return stream;
}

// The message file, opened and its first block read before any connection is made, so
// that a file that cannot be read never leaves a transaction half done at the server.
class MessageSource {
  public:
    bool Open(std::string_view path) {
        file_ = FileOpenExisting(path, false);
        return file_ && Next();
    }
    // The next block into Block(); false at the end or on a read error (see Failed).
    bool Next() {
        long n = file_.ReadBlock(block_.data(), block_.size());
        failed_ = n < 0;
        length_ = failed_ ? 0 : static_cast<size_t>(n);
        return !failed_;
    }
    std::string_view Block() const { return {block_.data(), length_}; }
    bool Failed() const { return failed_; }

  private:
    FileHandle file_;
    std::array<char, kSmtpBodyBlockSize> block_{};
    size_t length_ = 0;
    bool failed_ = false;
};

struct TransactionOutcome {
    BatchOutcome fates;         // by recipient; waiting unless the server settled it
    // The fault is ours (message file, settings): no other address helps.
    bool localFailure = false;
};

// One connection and one mail transaction.
class Transaction {
  public:
    Transaction(const SmtpClientSettings& settings, uint16_t port)
        : s_(settings), port_(port), detailed_(settings.logDetail >= 2) {}

    TransactionOutcome Run(std::string_view sender, const std::vector<std::string>& batch,
                           std::string_view messagePath, const IpAddress& address);

  private:
    void Log(std::string_view text) const { LogLine(s_.identity, text); }
    std::string Text(std::string_view key, std::string_view fallback,
                     std::string_view a = {}) const;
    // The server's last reply refused for good (5xx), not for now (4xx).
    bool RefusedForGood() const {
        const std::string& line = channel_->LastLine();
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
    std::string ServerText() const {
        return AddressToText(address_, true) + ":" + std::to_string(port_);
    }
    bool Authenticate(SmtpAuthMechanism mechanism);
    bool SendCommand(std::string_view command);
    bool SendLogged(std::string_view line, std::string_view shown);
    bool ReadLogged(std::string& line);
    bool SendMessageBody(MessageSource& message, bool& readFailed);

    const SmtpClientSettings& s_;
    uint16_t port_;
    bool detailed_;
    std::unique_ptr<SocketChannel> channel_;
    bool lost_ = false;
    IpAddress address_;
    bool tls_ = false;               // the dialogue runs inside TLS
    bool startTlsOffered_ = false;   // the last EHLO listed STARTTLS
    bool quitAfterRefusal_ = false;  // the login ended on our side: the server gets QUIT
    std::string failure_;            // why the login failed, when not the server's last line
};

std::string Transaction::Text(std::string_view key, std::string_view fallback,
                              std::string_view a) const {
    if (FindText(s_.language, key)) return TextToBufferA(s_.language, key, a);
    std::string text(fallback);
    if (size_t at = text.find("%a"); at != std::string::npos) text.replace(at, 2, a);
    return text;
}

bool Transaction::POPBeforeSMTP() {
    // This login has no TLS of its own.
    if (!PasswordMayGoWithoutTls(s_.tls)) {
        failure_ =
            "POP-before-SMTP would send the password without TLS: not done (ClearTextLogin "
            "allows it); the mail waits";
        return false;
    }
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
        if (!lost) {
            pop.SendLine("QUIT", sent);
            (void)pop.ReplyClass();
        }
    }
    if (detailed_ && !loggedIn)
        Log(lost ? "Lost connection during POP3 login" : "POP3 login failed");
    return true;
}

bool Transaction::SendLogged(std::string_view line, std::string_view shown) {
    size_t sent = 0;
    bool ok = channel_->SendLine(line, sent);
    if (!ok) lost_ = true;
    Log("> " + std::string(shown));
    return ok;
}

bool Transaction::ReadLogged(std::string& line) {
    if (!channel_->ReadLine(line)) {
        lost_ = true;
        return false;
    }
    Log("< " + line);
    return true;
}

TlsClientOptions Transaction::TlsOptions(uint32_t timeoutSeconds) const {
    TlsClientOptions options;
    options.serverName = s_.server;
    options.verify = s_.tls.verify;
    options.caFile = s_.tls.caFile;
    options.timeoutMs = TimeoutMs(timeoutSeconds);
    return options;
}

// EHLO and its reply: the AUTH mechanisms and STARTTLS offered. useHelo when refused.
bool Transaction::Ehlo(bool& useHelo, std::array<bool, kSmtpAuthMechanismCount>& offered) {
    std::string ehlo = "EHLO " + s_.domain;
    bool ok = SendLogged(ehlo, ehlo);
    useHelo = false;
    offered = {};
    startTlsOffered_ = false;
    for (bool more = true; ok && more;) {
        std::string line;
        if (!ReadLogged(line)) {
            ok = false;
            break;
        }
        if (line.empty() || line[0] != '2') {
            ok = false;
            // The rest of a refusal of several lines must not be taken for HELO's reply.
            while (IsReplyContinuation(line) && ReadLogged(line)) {
            }
            useHelo = !lost_;
            break;
        }
        more = line.size() > 3 && line[3] == '-';
        if (line.size() <= 4) continue;
        std::string upper = UpperAscii(std::string_view(line).substr(4));
        std::vector<std::string_view> words = Words(upper);
        if (words.empty()) continue;
        if (words.front() == "STARTTLS") startTlsOffered_ = true;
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
bool Transaction::StartTlsInDialogue() {
    if (!SendLogged("STARTTLS", "STARTTLS")) return false;
    uint8_t replyClass = channel_->ReplyClass();
    if (replyClass == 0 || replyClass == kReplyLost) {
        lost_ = true;
        return false;
    }
    Log("< " + channel_->LastLine());
    if (replyClass != 2) {
        failure_ = "The SMTP server " + ServerText() + " refused STARTTLS";
        quitAfterRefusal_ = true;
        return false;
    }
    std::string error;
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

bool Transaction::GreetServer() {
    bool useHelo = false;
    std::array<bool, kSmtpAuthMechanismCount> offered{};
    bool ok = Ehlo(useHelo, offered);
    TlsMode mode = s_.tls.mode;
    bool wanted = mode == TlsMode::kStartTls || mode == TlsMode::kRequired;
    if (ok && !tls_ && wanted && startTlsOffered_) {
        if (!StartTlsInDialogue()) return false;
        ok = Ehlo(useHelo, offered);  // what the server offers inside TLS counts
    }
    if (mode == TlsMode::kRequired && !tls_ && !lost_) {
        failure_ = "The SMTP server " + ServerText() +
                   " offers no STARTTLS and SMTPTLS is \"required\": nothing is sent";
        quitAfterRefusal_ = true;
        return false;
    }
    // A STARTTLS missing from the reply may have been deleted on the way: no login then.
    if (ok && s_.useSmtpAuth && !tls_ && !PasswordMayGoWithoutTls(s_.tls)) {
        failure_ = "The SMTP server " + ServerText() +
                   " offers no STARTTLS: no password is sent without TLS (ClearTextLogin allows "
                   "it); the mail waits";
        quitAfterRefusal_ = true;
        return false;
    }
    if (ok && s_.useSmtpAuth) {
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
    if (useHelo) {
        std::string helo = "HELO " + s_.domain;
        size_t sent = 0;
        ok = channel_->SendLine(helo, sent) && channel_->PositiveReply(lost_);
        if (channel_->SendFailed()) lost_ = true;
        Log("> " + helo);
    }
    return ok;
}

bool Transaction::Authenticate(SmtpAuthMechanism mechanism) {
    std::string command = "AUTH " + std::string(SmtpAuthMechanismName(mechanism));
    std::string shown = command;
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
        if (!channel_->ReadLine(line)) {
            lost_ = true;
            return false;
        }
        if (line.empty() || line[0] != '3') return false;
        Log("< " + line);
        lastLogged = true;
        return true;
    };
    if (success && mechanism == SmtpAuthMechanism::kLogin) {
        success = challenge() && SendLogged(Base64Encode(s_.userName), kSecretMark);
        lastLogged = false;
        success = success && challenge() && SendLogged(Base64Encode(s_.password), kSecretMark);
        lastLogged = false;
    } else if (success && mechanism == SmtpAuthMechanism::kCramMd5) {
        success = challenge();
        lastLogged = false;
        if (success) {
            std::string_view encoded =
                std::string_view(line).substr(std::min<size_t>(4, line.size()));
            uint8_t digest[kDigestSize];
            HMACMD5(Base64Decode(encoded), s_.password, digest);
            std::string response = s_.userName + " " + DigestToHex(digest);
            success = SendLogged(Base64Encode(response), kSecretMark);
        }
    }
    if (success) {
        uint8_t replyClass = channel_->ReplyClass();
        if (replyClass == 0 || replyClass == kReplyLost) lost_ = true;
        // Only a completion reply ends the exchange; a further challenge is no success.
        success = replyClass == 2;
    }
    if (!lastLogged && !lost_) Log("< " + channel_->LastLine());
    return success;
}

bool Transaction::SendCommand(std::string_view command) {
    size_t sent = 0;
    bool ok = channel_->SendLine(command, sent);
    sent += channel_->Flush();
    if (!ok || channel_->SendFailed()) {
        lost_ = true;
        return false;
    }
    if (sent != command.size() + 2) return false;
    return channel_->PositiveReply(lost_);
}

// The message in transmission form: a line that begins with "." gets a second one, a
// bare LF is sent as CR LF, and a last line without its end gets one before the ".".
bool Transaction::SendMessageBody(MessageSource& message, bool& readFailed) {
    readFailed = false;
    bool lineStart = true;
    bool afterCR = false;
    bool allWell = true;
    std::string out;
    out.reserve(2 * kSmtpBodyBlockSize);
    size_t sent = 0;
    for (std::string_view block = message.Block(); !block.empty(); block = message.Block()) {
        out.clear();
        for (char c : block) {
            if (lineStart && c == '.') out += '.';
            if (c == '\n' && !afterCR) out += '\r';
            out += c;
            afterCR = c == '\r';
            lineStart = c == '\n';
        }
        if (!channel_->SendBlock(out, sent)) {
            allWell = false;
            break;
        }
        if (!message.Next()) {
            readFailed = true;
            return false;
        }
    }
    if (allWell && !lineStart) allWell = channel_->SendData(afterCR ? "\n" : "\r\n", sent);
    if (allWell) allWell = channel_->SendData(".\r\n", sent);
    channel_->Flush();
    if (!allWell || channel_->SendFailed()) {
        lost_ = true;
        return false;
    }
    return channel_->PositiveReply(lost_);
}

TransactionOutcome Transaction::Run(std::string_view sender, const std::vector<std::string>& batch,
                                    std::string_view messagePath, const IpAddress& address) {
    TransactionOutcome outcome;
    outcome.fates = AllRecipients(batch.size(), RecipientFate::kWaiting);
    std::vector<RecipientFate>& fates = outcome.fates.fates;
    std::string& problem = outcome.fates.problem;
    if (!IsSendableAddress(sender)) {
        Log("Sender address refused before sending: " + std::string(sender));
        outcome.localFailure = true;
        outcome.fates = AllRecipients(batch.size(), RecipientFate::kRefused,
                                      "the sender address cannot be sent");
        return outcome;
    }
    MessageSource message;
    if (!message.Open(messagePath)) {
        Log("Message file " + std::string(messagePath) + " cannot be read; nothing sent");
        outcome.localFailure = true;
        problem = "the message file cannot be read";
        return outcome;
    }
    std::string from = Bracketed(sender);
    if (s_.usePopBeforeSmtp && !POPBeforeSMTP()) {
        Log(failure_);
        problem = failure_;
        outcome.localFailure = true;  // our own setting: no other address helps
        return outcome;
    }

    address_ = address;
    std::string error;
    std::unique_ptr<ChannelStream> stream =
        ConnectToHost(s_.connect, address, port_, TimeoutMs(s_.greetingTimeoutSeconds), error);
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
        connected = channel_->PositiveReply(lost_);
        if (!connected) {
            std::string server = AddressToText(address, true);
            error = lost_ ? "No greeting from " + server + " (" +
                                std::string(ChannelEndText(channel_->InputEnd())) + ")"
                          : "Greeting from " + server + ": " + channel_->LastLine();
        }
    }
    if (!connected) {
        Log(Text("SMTPOut.CantConnect", "Could not connect to the SMTP server"));
        Log(error);
        problem = error;
        return outcome;
    }
    channel_->SetTimeout(s_.replyTimeoutSeconds);
    if (!GreetServer()) {
        Log(Text("SMTPOut.CantLogin", "The SMTP server refused the login"));
        problem = !failure_.empty() ? failure_
                  : lost_           ? std::string(kConnectionLost)
                                    : channel_->LastLine();
        Log(problem);
        if (quitAfterRefusal_ && !lost_) (void)SendCommand("QUIT");
        return outcome;
    }

    std::string mail = "MAIL FROM:" + from;
    if (detailed_) Log("> " + mail);
    size_t accepted = 0;
    std::vector<bool> rcptAccepted(batch.size(), false);
    bool complete = false;
    bool waitReason = false;  // problem names why some recipient waits
    if (!SendCommand(mail)) {
        if (!lost_) {
            LogRefused("MAIL FROM");
            problem = Refusal("MAIL FROM");
            if (RefusedForGood()) std::fill(fates.begin(), fates.end(), RecipientFate::kRefused);
        }
    } else {
        if (detailed_) Log("< " + channel_->LastLine());
        for (size_t i = 0; i < batch.size(); ++i) {
            const std::string& recipient = batch[i];
            if (!IsSendableAddress(recipient)) {
                Log("Recipient address refused before sending: " + recipient);
                fates[i] = RecipientFate::kRefused;
                continue;
            }
            std::string rcpt = "RCPT TO:" + Bracketed(recipient);
            if (detailed_) Log("> " + rcpt);
            if (SendCommand(rcpt)) {
                ++accepted;
                rcptAccepted[i] = true;
                if (detailed_) Log("< " + channel_->LastLine());
            } else if (lost_) {
                break;  // every further command would wait for nothing
            } else {
                LogRefused(rcpt);
                // The queue shows the problem beside those that wait: a refusal for good
                // of another recipient must not stand in for the reason they wait.
                if (RefusedForGood()) {
                    fates[i] = RecipientFate::kRefused;
                    if (!waitReason) problem = Refusal(rcpt);
                } else {
                    problem = Refusal(rcpt);
                    waitReason = true;
                }
            }
        }
        if (accepted > 0 && !lost_) {
            if (detailed_) Log("> DATA");
            if (SendCommand("DATA")) {
                if (detailed_) Log("< " + channel_->LastLine());
                bool readFailed = false;
                complete = SendMessageBody(message, readFailed);
                if (readFailed) {
                    // Inside DATA nothing but the final "." ends the message; closing the
                    // connection without it makes the server drop what it has.
                    Log("Message file " + std::string(messagePath) +
                        " could not be read to its end; the transaction is abandoned");
                    outcome.localFailure = true;
                    problem = "the message file could not be read to its end";
                    return outcome;
                }
                if (!complete && !lost_) LogRefused("DATA");
                if (complete && detailed_) Log("< " + channel_->LastLine());
            } else if (!lost_) {
                LogRefused("DATA");
            }
            // The recipients the server took share the fate of the message itself.
            RecipientFate fate = complete           ? RecipientFate::kDelivered
                                 : RefusedForGood() ? RecipientFate::kRefused
                                                    : RecipientFate::kWaiting;
            if (!complete && (fate == RecipientFate::kWaiting || !waitReason))
                problem = lost_ ? std::string(kConnectionLost) : Refusal("DATA");
            for (size_t i = 0; i < batch.size(); ++i) {
                if (rcptAccepted[i]) fates[i] = fate;
            }
        }
    }
    if (lost_) {
        Log(kConnectionLost);
        if (problem.empty()) problem = kConnectionLost;
    } else {
        (void)SendCommand("QUIT");
    }
    return outcome;
}

}  // namespace

std::string_view SmtpAuthMechanismName(SmtpAuthMechanism mechanism) {
    return kMechanismNames[static_cast<size_t>(mechanism)];
}

SmtpClient::SmtpClient(SmtpClientSettings settings) : settings_(std::move(settings)) {}

BatchResult SmtpClient::SendViaSMTP(std::string_view sender, std::string_view messagePath,
                                    const std::vector<std::string>& recipients, size_t batchLimit) {
    BatchResult result;
    size_t step = batchLimit == 0 ? recipients.size() : batchLimit;
    std::vector<std::string> batch;
    for (size_t first = 0; first < recipients.size(); first += step) {
        size_t end = std::min(recipients.size(), first + step);
        batch.assign(recipients.begin() + static_cast<std::ptrdiff_t>(first),
                     recipients.begin() + static_cast<std::ptrdiff_t>(end));
        size_t delivered = SendToServer(sender, messagePath, batch);
        result.delivered += delivered;
        result.failures += batch.size() - delivered;
    }
    return result;
}

size_t SmtpClient::SendToServer(std::string_view sender, std::string_view messagePath,
                                const std::vector<std::string>& batch) {
    return DeliverBatch(sender, messagePath, batch).Count(RecipientFate::kDelivered);
}

BatchOutcome SmtpClient::DeliverBatch(std::string_view sender, std::string_view messagePath,
                                      const std::vector<std::string>& batch) {
    if (settings_.port > kLargestPort) {
        std::string problem =
            "SMTP port " + std::to_string(settings_.port) + " is not a TCP port; nothing sent";
        LogLine(settings_.identity, problem);
        return AllRecipients(batch.size(), RecipientFate::kWaiting, problem);
    }
    // Resolution works on a copy: the literal check strips brackets from its argument.
    std::string name = settings_.server;
    std::vector<IpAddress> addresses;
    Resolver resolver(settings_.resolver);
    std::string reason;
    if (resolver.ResolveMailHost(name, addresses, kSmtpAddressSlots, &reason) !=
        ResolveResult::kFound) {
        std::string problem = "SMTP server " + settings_.server + " cannot be resolved" +
                              (reason.empty() ? "" : ": " + reason);
        LogLine(settings_.identity, problem);
        return AllRecipients(batch.size(), RecipientFate::kWaiting, problem);
    }
    return DeliverBatchTo(sender, messagePath, batch, addresses);
}

size_t SmtpClient::SendToAddresses(std::string_view sender, std::string_view messagePath,
                                   const std::vector<std::string>& batch,
                                   const std::vector<IpAddress>& addresses) {
    return DeliverBatchTo(sender, messagePath, batch, addresses).Count(RecipientFate::kDelivered);
}

BatchOutcome SmtpClient::DeliverBatchTo(std::string_view sender, std::string_view messagePath,
                                        const std::vector<std::string>& batch,
                                        const std::vector<IpAddress>& addresses) {
    BatchOutcome last = AllRecipients(batch.size(), RecipientFate::kWaiting,
                                      "no address of the SMTP server could be tried");
    if (batch.empty() || settings_.port > kLargestPort) return last;
    // The addresses are tried until one takes a recipient. When none does, the answer that
    // settled the most recipients counts (a refusal for good beats no connection).
    BatchOutcome best = std::move(last);
    for (size_t i = 0; i < addresses.size() && i < kSmtpAddressSlots && !addresses[i].IsNone(); ++i) {
        Transaction transaction(settings_, static_cast<uint16_t>(settings_.port));
        TransactionOutcome outcome = transaction.Run(sender, batch, messagePath, addresses[i]);
        bool delivered = outcome.fates.Count(RecipientFate::kDelivered) > 0;
        if (delivered || i == 0 ||
            outcome.fates.Count(RecipientFate::kWaiting) < best.Count(RecipientFate::kWaiting))
            best = std::move(outcome.fates);
        if (delivered || outcome.localFailure) break;
    }
    return best;
}

SmtpClientSettings CurrentSmtpClientSettings(int logDetail, const LogIdentity& identity) {
    SmtpSettings current = CurrentSmtpSettings();
    SmtpClientSettings settings;
    settings.domain = current.domain;
    settings.server = current.server;
    settings.port = current.port;
    settings.language = current.language;
    settings.useSmtpAuth = current.useSmtpAuth;
    settings.usePopBeforeSmtp = current.usePopBeforeSmtp;
    settings.popBeforeSmtpAddress = current.popBeforeSmtpAddress;
    settings.popBeforeSmtpPort = current.popBeforeSmtpPort;
    settings.userName = current.userName;
    settings.password = current.password;
    settings.tls = current.tls;
    settings.logDetail = logDetail;
    settings.identity = identity;
    return settings;
}

BatchOutcome SmtpRemoteSender::SendBatch(std::string_view sender, std::string_view messagePath,
                                         const AddressBatch& batch, int logDetail,
                                         const LogIdentity& identity) {
    SmtpClient client(CurrentSmtpClientSettings(logDetail, identity));
    return client.DeliverBatch(sender, messagePath, batch);
}

}  // namespace vorna
