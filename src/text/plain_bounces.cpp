// Plain-text bounces; see plain_bounces.h. Each mail server has its own wording, but all
// name the failed address on a line of its own or in a fixed sentence, with the receiver's
// answer near it. Each reader looks for its server's fixed sentences and nothing else.
#include "text/plain_bounces.h"

#include <cctype>
#include <utility>
#include <vector>

#include "platform/conversions.h"

namespace vorna {

std::string_view TrimLine(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> ReportLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

std::string FirstStatusIn(std::string_view text) {
    for (size_t i = 0; i + 5 <= text.size(); ++i) {
        if ((text[i] != '4' && text[i] != '5') || text[i + 1] != '.') continue;
        if (i > 0 && (std::isdigit(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.'))
            continue;
        size_t end = i + 2;
        auto digits = [&](size_t& at) {
            size_t start = at;
            while (at < text.size() && at - start < 3 &&
                   std::isdigit(static_cast<unsigned char>(text[at])))
                ++at;
            return at > start;
        };
        if (!digits(end) || end >= text.size() || text[end] != '.') continue;
        ++end;
        if (!digits(end)) continue;
        if (end < text.size() &&
            (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
            continue;
        return std::string(text.substr(i, end - i));
    }
    return {};
}

namespace {

constexpr size_t kFailureLimit = 1000;

// The lines of a bounce, and each one trimmed and in lower case for the fixed sentences.
struct BounceLines {
    std::vector<std::string_view> lines;
    std::vector<std::string> lower;
    std::string all;  // the lower-case lines joined by LF

    explicit BounceLines(std::string_view text) : lines(ReportLines(text)) {
        lower.reserve(lines.size());
        for (std::string_view line : lines) {
            lower.push_back(ToLowerAscii(TrimLine(line)));
            all += lower.back();
            all += '\n';
        }
    }
    bool Has(std::string_view words) const { return all.find(words) != std::string::npos; }
    // The index of the first line holding words at or after from; size() when none.
    size_t Find(std::string_view words, size_t from = 0) const {
        for (size_t i = from; i < lower.size(); ++i)
            if (lower[i].find(words) != std::string::npos) return i;
        return lower.size();
    }
    size_t size() const { return lines.size(); }
};

// An address alone on a line, maybe in angle brackets and with a colon after it.
std::string LoneAddress(std::string_view line) {
    std::string_view text = TrimLine(line);
    if (!text.empty() && text.back() == ':') text.remove_suffix(1);
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
        text = text.substr(1, text.size() - 2);
    if (text.empty() || text.find('@') == std::string_view::npos || text.front() == '@' ||
        text.back() == '@' || text.find_first_of(" \t<>()\",;[]") != std::string_view::npos)
        return {};
    return std::string(text);
}

// The address that starts a text: "gone@example.net because ..." -> gone@example.net; a
// sentence's full stop and Outlook's "<mailto:...>" are dropped.
std::string LeadingAddress(std::string_view text) {
    text = TrimLine(text);
    std::string_view token = text.substr(0, text.find_first_of(" \t"));
    size_t mailto = token.find("<mailto:");
    if (mailto != std::string_view::npos) token = token.substr(0, mailto);
    while (!token.empty() && (token.back() == '.' || token.back() == ',')) token.remove_suffix(1);
    return LoneAddress(token);
}

// The address right after words in a line ("wasn't delivered to gone@example.net because").
std::string AddressAfter(std::string_view line, std::string_view lowerLine,
                         std::string_view words) {
    size_t at = lowerLine.find(words);
    if (at == std::string_view::npos) return {};
    // The lower-case line is the trimmed one: the same place in the trimmed line.
    return LeadingAddress(TrimLine(line).substr(at + words.size()));
}

void Append(std::string& explanation, std::string_view line) {
    line = TrimLine(line);
    if (line.empty()) return;
    if (!explanation.empty()) explanation += ' ';
    explanation += line;
}

struct Failure {
    std::string recipient;
    std::string explanation;
    std::string host;
};

Failure* FailureOf(std::vector<Failure>& failures, std::string_view recipient) {
    for (Failure& failure : failures)
        if (EqualsNoCase(failure.recipient, recipient)) return &failure;
    return nullptr;
}

// The failure of a recipient, a new one when it is not known yet; nothing once the report
// names more than a report can (the rest would be dropped by AddOutcome anyway).
Failure* Remember(std::vector<Failure>& failures, const std::string& recipient) {
    if (Failure* known = FailureOf(failures, recipient)) return known;
    if (failures.size() >= kFailureLimit) return nullptr;
    failures.push_back(Failure{recipient, {}, {}});
    return &failures.back();
}

bool Report(DeliveryReport& report, const std::vector<Failure>& failures, ReportAction action) {
    for (const Failure& failure : failures)
        AddOutcome(report, failure.recipient, action, {}, failure.host, failure.explanation);
    if (report.recipients.empty()) return false;
    report.kind = ReportKind::kDeliveryStatus;
    return true;
}

// The host name at the start of a text ("mx.example.net[192.0.2.7] said:"): the caller's
// cleaning cuts it at the first character no host name has.
std::string_view HostAt(std::string_view text) {
    text = TrimLine(text);
    return text.substr(0, text.find_first_of(" [(:"));
}

// qmail, and Yahoo's mailers that took its wording: "<address>:" on a line, the answer on
// the lines after it, up to the copy of the message.
bool ReadQmailStyle(const BounceLines& text, DeliveryReport& report) {
    bool qmail = text.Has("this is the qmail-send program");
    bool yahoo = text.Has("we were unable to deliver your message to the following address") ||
                 text.Has("unable to deliver message to the following address");
    if (!qmail && !yahoo) return false;
    // qmail says which: a warning about a delay says it will go on trying.
    bool permanent = yahoo || text.Has("this is a permanent error");
    std::vector<Failure> failures;
    Failure* current = nullptr;
    for (size_t i = 0; i < text.size(); ++i) {
        const std::string& lower = text.lower[i];
        if (lower.find("--- below this line is a copy of the message") != std::string::npos ||
            lower.find("--- original message follows") != std::string::npos)
            break;
        std::string address = LoneAddress(text.lines[i]);
        if (!address.empty() && lower.back() == ':') {
            current = Remember(failures, address);
            continue;
        }
        if (current == nullptr || lower.empty()) continue;
        std::string_view line = TrimLine(text.lines[i]);
        for (std::string_view words : {" does not like recipient", " does not like sender"})
            if (lower.find(words) != std::string::npos) current->host = HostAt(line);
        for (std::string_view words : {"connected to ", "giving up on "})
            if (lower.rfind(words, 0) == 0) current->host = HostAt(line.substr(words.size()));
        // Yahoo names its own host last: "... [0] - mta1234.mail.gq1.yahoo.com".
        size_t dash = line.rfind(" - ");
        if (yahoo && dash != std::string_view::npos && current->host.empty()) {
            std::string_view host = TrimLine(line.substr(dash + 3));
            if (host.find('.') != std::string_view::npos &&
                host.find_first_of(" /") == std::string_view::npos)
                current->host = host;
        }
        Append(current->explanation, line);
    }
    return Report(report, failures, permanent ? ReportAction::kFailed : ReportAction::kDelayed);
}

// Exim: "The following address(es) failed:", each address indented by two blanks, the
// host and the answer indented by four.
bool ReadExim(const BounceLines& text, DeliveryReport& report) {
    size_t from = text.Find("the following address(es) failed:");
    if (from == text.size()) return false;
    std::vector<Failure> failures;
    Failure* current = nullptr;
    for (size_t i = from + 1; i < text.size(); ++i) {
        std::string_view line = text.lines[i];
        const std::string& lower = text.lower[i];
        if (lower.find("------ this is a copy of the message") != std::string::npos) break;
        std::string address = LoneAddress(line);
        if (!address.empty() && line.rfind("  ", 0) == 0 && line.rfind("    ", 0) != 0) {
            current = Remember(failures, address);
            continue;
        }
        if (current == nullptr) continue;
        std::string_view trimmed = TrimLine(line);
        if (lower.rfind("host ", 0) == 0) {
            // "host mx.example.net [192.0.2.7]", maybe with the answer after a colon.
            current->host = HostAt(trimmed.substr(5));
            size_t bracket = trimmed.find("]:");
            if (bracket != std::string_view::npos)
                Append(current->explanation, trimmed.substr(bracket + 2));
            continue;
        }
        Append(current->explanation, trimmed);
    }
    return Report(report, failures, ReportAction::kFailed);
}

// Postfix's own text: "<address>: answer" at the start of a line, the answer going on over
// indented lines; "host mx[ip] said:" names the receiver.
bool ReadPostfix(const BounceLines& text, DeliveryReport& report) {
    size_t from = text.Find("this is the mail system at host");
    if (from == text.size()) from = text.Find("this is the postfix program at host");
    if (from == text.size()) return false;
    bool warning = text.Has("this is a warning only");
    std::vector<Failure> failures;
    for (size_t i = from + 1; i < text.size(); ++i) {
        std::string_view line = text.lines[i];
        if (line.empty() || line[0] != '<') continue;
        size_t close = line.find('>');
        if (close == std::string_view::npos) continue;
        std::string address = LoneAddress(line.substr(0, close + 1));
        std::string_view after = line.substr(close + 1);
        // "<a@b>: ..." or "<a@b> (expanded from <list@c>): ..."
        size_t colon = after.find(':');
        if (address.empty() || colon == std::string_view::npos ||
            !(colon == 0 || TrimLine(after).rfind("(expanded from", 0) == 0))
            continue;
        if (colon != 0)
            colon = after.find("):") == std::string_view::npos ? colon : after.find("):") + 1;
        std::string explanation(TrimLine(after.substr(colon + 1)));
        while (i + 1 < text.size() && !text.lines[i + 1].empty() &&
               (text.lines[i + 1][0] == ' ' || text.lines[i + 1][0] == '\t'))
            Append(explanation, text.lines[++i]);
        Failure* failure = Remember(failures, address);
        if (failure == nullptr) continue;
        std::string lower = ToLowerAscii(explanation);
        if (lower.rfind("host ", 0) == 0) {
            failure->host = HostAt(std::string_view(explanation).substr(5));
            size_t said = lower.find(" said: ");
            if (said != std::string::npos) explanation.erase(0, said + 7);
        } else if (lower.rfind("connect to ", 0) == 0) {
            failure->host = HostAt(std::string_view(explanation).substr(11));
        }
        failure->explanation = explanation;
    }
    return Report(report, failures, warning ? ReportAction::kDelayed : ReportAction::kFailed);
}

// Sendmail: a section of failed addresses, each with "(reason: ...)", then the transcript
// of the session, which names the host ("... while talking to mx.example.net.:").
bool ReadSendmail(const BounceLines& text, DeliveryReport& report) {
    size_t from = text.Find("the following addresses had permanent fatal errors");
    ReportAction action = ReportAction::kFailed;
    if (from == text.size()) {
        from = text.Find("the following addresses had transient non-fatal errors");
        action = ReportAction::kDelayed;
    }
    if (from == text.size() || text.lower[from].rfind("-----", 0) != 0) return false;
    std::vector<Failure> failures;
    Failure* current = nullptr;
    size_t i = from + 1;
    for (; i < text.size() && text.lower[i].rfind("-----", 0) != 0; ++i) {
        std::string_view line = TrimLine(text.lines[i]);
        const std::string& lower = text.lower[i];
        std::string address = LeadingAddress(line);
        std::string_view rest = TrimLine(line.substr(
            line.find_first_of(" \t") == line.npos ? line.size() : line.find_first_of(" \t")));
        if (!address.empty() && (rest.empty() || rest.rfind("(expanded from", 0) == 0)) {
            current = Remember(failures, address);
        } else if (current != nullptr && lower.rfind("(reason:", 0) == 0) {
            std::string_view reason = TrimLine(line.substr(8));
            if (!reason.empty() && reason.back() == ')') reason.remove_suffix(1);
            Append(current->explanation, reason);
        }
    }
    // The transcript: the host talked to, and the answer where no reason was given.
    std::string host;
    std::string onlyHost;
    bool severalHosts = false;
    std::vector<std::string> lowerRecipients;
    for (const Failure& failure : failures)
        lowerRecipients.push_back(ToLowerAscii(failure.recipient));
    for (; i < text.size(); ++i) {
        const std::string& lower = text.lower[i];
        if (lower.find("original message follows") != std::string::npos) break;
        size_t talking = lower.find("while talking to ");
        if (talking != std::string::npos) {
            host = HostAt(std::string_view(TrimLine(text.lines[i])).substr(talking + 17));
            while (!host.empty() && host.back() == '.') host.pop_back();
            if (!onlyHost.empty() && onlyHost != host) severalHosts = true;
            onlyHost = host;
            continue;
        }
        for (size_t f = 0; f < failures.size(); ++f) {
            Failure& failure = failures[f];
            if (lower.find(lowerRecipients[f]) == std::string::npos) continue;
            if (failure.host.empty()) failure.host = host;
            std::string_view line = TrimLine(text.lines[i]);
            if (line.rfind("<<< ", 0) == 0) line.remove_prefix(4);
            if (failure.explanation.empty() && !line.empty() && (line[0] == '4' || line[0] == '5'))
                failure.explanation = line;
        }
    }
    for (Failure& failure : failures)
        if (failure.host.empty() && !severalHosts) failure.host = onlyHost;
    return Report(report, failures, action);
}

// Gmail: a sentence names the address ("Your message wasn't delivered to ... because"),
// the receiver's answer follows "The response from the remote server was:".
bool ReadGmail(const BounceLines& text, DeliveryReport& report) {
    static constexpr std::string_view kMarks[] = {
        "the response from the remote server was:",
        "the error that the other server returned was:",
        "delivery to the following recipient failed permanently",
        "delivery to the following recipients failed permanently",
        "delivery to the following recipient has been delayed",
        "** address not found **",
        "** message blocked **",
        "** message not delivered **",
        "** delivery incomplete **"};
    bool known = false;
    for (std::string_view mark : kMarks) known = known || text.Has(mark);
    if (!known) return false;
    bool delayed = text.Has("has been delayed") || text.Has("** delivery incomplete **") ||
                   text.Has("temporary problem delivering");
    std::vector<Failure> failures;
    std::string explanation;
    std::string host;
    for (size_t i = 0; i < text.size(); ++i) {
        const std::string& lower = text.lower[i];
        std::string_view line = text.lines[i];
        for (std::string_view words :
             {"wasn't delivered to ", "your message to ", "delivering your message to "}) {
            std::string address = AddressAfter(line, lower, words);
            if (!address.empty()) (void)Remember(failures, address);
        }
        if (lower.rfind("delivery to the following recipient", 0) == 0) {
            for (size_t j = i + 1; j < text.size() && j <= i + 3; ++j) {
                std::string address = LoneAddress(text.lines[j]);
                if (!address.empty()) (void)Remember(failures, address);
                if (!address.empty()) break;
            }
        }
        // "... rejected by the server for the recipient domain example.com by
        // mx.example.com. [192.0.2.5]."
        size_t by = lower.find("for the recipient domain ");
        if (by != std::string::npos) {
            size_t server = lower.find(" by ", by + 25);
            if (server != std::string::npos) {
                host = HostAt(TrimLine(line).substr(server + 4));
                while (!host.empty() && host.back() == '.') host.pop_back();
            }
        }
        bool answerFollows = lower == "the response from the remote server was:" ||
                             lower == "the error that the other server returned was:";
        if (answerFollows && explanation.empty()) {
            for (size_t j = i + 1; j < text.size() && !text.lower[j].empty(); ++j)
                Append(explanation, text.lines[j]);
        }
        // The older form puts DNS and connection errors right after its heading.
        if (lower.rfind("technical details of ", 0) == 0 && explanation.empty()) {
            for (size_t j = i + 1; j < text.size() && !text.lower[j].empty(); ++j)
                if (text.lower[j].find("google tried to deliver") == std::string::npos)
                    Append(explanation, text.lines[j]);
        }
    }
    for (Failure& failure : failures) {
        failure.explanation = explanation;
        failure.host = host;
    }
    return Report(report, failures, delayed ? ReportAction::kDelayed : ReportAction::kFailed);
}

// Exchange and Microsoft 365: the failed addresses under "Delivery has failed to these
// recipients or groups:" (or in "Your message to ... couldn't be delivered."), then under
// "Diagnostic information for administrators:" the generating server and each address
// with the receiver's answer ("Remote Server returned '550 5.1.10 ...'" or "#550 ... ##").
bool ReadExchange(const BounceLines& text, DeliveryReport& report) {
    size_t from = text.Find("delivery has failed to these recipients or groups");
    ReportAction action = ReportAction::kFailed;
    if (from == text.size()) from = text.Find("the following recipient(s) cannot be reached");
    // Microsoft 365: "Your message to gone@example.net couldn't be delivered."
    for (size_t i = 0; from == text.size() && i < text.size(); ++i)
        if (text.lower[i].rfind("your message to ", 0) == 0 &&
            text.lower[i].find("couldn't be delivered") != std::string::npos)
            from = i;
    if (from == text.size()) {
        from = text.Find("delivery is delayed to these recipients or groups");
        action = ReportAction::kDelayed;
    }
    if (from == text.size()) return false;
    size_t diagnostics = text.Find("diagnostic information for administrators", from);
    std::vector<Failure> failures;
    std::string host;
    Failure* current = nullptr;
    for (size_t i = from; i < diagnostics; ++i) {
        const std::string& lower = text.lower[i];
        if (lower.find("original message headers") != std::string::npos) break;
        std::string_view line = TrimLine(text.lines[i]);
        std::string address = AddressAfter(text.lines[i], lower, "your message to ");
        if (address.empty() && i > from) address = LeadingAddress(line);
        if (!address.empty()) {
            current = Remember(failures, address);
            continue;
        }
        if (current == nullptr || line.empty()) continue;
        // Exchange 2003: "<mail.example.net #5.1.1 smtp;550 5.1.1 User unknown>".
        size_t hash = line.find(" #");
        if (line.front() == '<' && line.back() == '>' && hash != std::string_view::npos) {
            current->host = HostAt(line.substr(1));
            current->explanation = line.substr(hash + 2, line.size() - hash - 3);
        } else if (current->explanation.empty() || current->explanation.size() < 600) {
            Append(current->explanation, line);
        }
    }
    Failure* answered = nullptr;
    for (size_t i = diagnostics; i < text.size(); ++i) {
        const std::string& lower = text.lower[i];
        std::string_view line = TrimLine(text.lines[i]);
        if (lower.find("original message headers") != std::string::npos) break;
        if (lower.rfind("generating server:", 0) == 0) {
            host = HostAt(line.substr(18));
            continue;
        }
        std::string address = LeadingAddress(line);
        if (!address.empty() && address.find('@') != std::string::npos &&
            line.find(' ') == line.npos) {
            answered = Remember(failures, address);
            if (answered != nullptr) answered->explanation.clear();
            continue;
        }
        if (answered == nullptr || !answered->explanation.empty() || line.empty()) continue;
        if (lower.rfind("remote server returned ", 0) == 0) {
            std::string_view said = TrimLine(line.substr(23));
            if (said.size() >= 2 && said.front() == '\'' && said.back() == '\'')
                said = said.substr(1, said.size() - 2);
            answered->explanation = said;
        } else if (line.front() == '#') {
            std::string_view said = line.substr(1);
            size_t end = said.find("##");
            answered->explanation = TrimLine(said.substr(0, end));
        }
    }
    for (Failure& failure : failures)
        if (failure.host.empty()) failure.host = host;
    return Report(report, failures, action);
}

}  // namespace

bool ReadPlainBounce(std::string_view text, DeliveryReport& report) {
    BounceLines lines(text);
    for (auto* reader :
         {ReadQmailStyle, ReadExim, ReadPostfix, ReadSendmail, ReadGmail, ReadExchange}) {
        report.recipients.clear();
        if (reader(lines, report)) return true;
    }
    report.recipients.clear();
    return false;
}

}  // namespace vorna
