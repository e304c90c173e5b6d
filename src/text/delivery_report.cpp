// Delivery reports; see delivery_report.h. Reports are small: the message is read as one
// text, split into header and body, and a multipart body into its parts by boundary.
#include "text/delivery_report.h"

#include <cctype>
#include <optional>
#include <utility>

namespace vorna {

namespace {

constexpr int kDeepestNesting = 4;  // multiparts and forwarded messages inside each other

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerText(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Lower(c);
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    return true;
}

// The lines of a text without their ends (CR LF or LF).
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return lines;
}

using Fields = std::vector<std::pair<std::string, std::string>>;  // lower-case name, value

// Header fields (unfolded) of lines, up to the first empty one; the index after it.
Fields ReadFields(const std::vector<std::string_view>& lines, size_t& at) {
    Fields fields;
    for (; at < lines.size(); ++at) {
        std::string_view line = lines[at];
        if (Trim(line).empty()) {
            ++at;
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().second += " " + std::string(Trim(line));
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // not a field: passed over
        fields.emplace_back(LowerText(Trim(line.substr(0, colon))),
                            std::string(Trim(line.substr(colon + 1))));
    }
    return fields;
}

std::string FieldOf(const Fields& fields, std::string_view name) {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return {};
}

// A parameter of a Content-Type value, quotes removed; empty when absent.
std::string Parameter(std::string_view value, std::string_view name) {
    size_t pos = 0;
    while ((pos = value.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view rest = Trim(value.substr(pos));
        if (!StartsWithNoCase(rest, name)) continue;
        rest = Trim(rest.substr(name.size()));
        if (rest.empty() || rest[0] != '=') continue;
        rest = Trim(rest.substr(1));
        if (!rest.empty() && rest[0] == '"') {
            size_t close = rest.find('"', 1);
            return std::string(
                rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
        }
        size_t end = rest.find_first_of("; \t");
        return std::string(rest.substr(0, end));
    }
    return {};
}

std::string MediaType(std::string_view contentType) {
    return LowerText(Trim(contentType.substr(0, contentType.find(';'))));
}

struct Entity {
    Fields fields;
    std::vector<std::string_view> body;  // its lines
};

Entity ReadEntity(const std::vector<std::string_view>& lines, size_t from, size_t to) {
    Entity entity;
    std::vector<std::string_view> part(lines.begin() + static_cast<long>(from),
                                       lines.begin() + static_cast<long>(to));
    size_t at = 0;
    entity.fields = ReadFields(part, at);
    entity.body.assign(part.begin() + static_cast<long>(at), part.end());
    return entity;
}

// The parts of a multipart body: the lines between its boundary lines.
std::vector<Entity> Parts(const std::vector<std::string_view>& body, const std::string& boundary) {
    std::vector<Entity> parts;
    if (boundary.empty()) return parts;
    const std::string open = "--" + boundary;
    std::optional<size_t> start;
    for (size_t i = 0; i < body.size(); ++i) {
        std::string_view line = Trim(body[i]);
        if (line.substr(0, open.size()) != open) continue;
        std::string_view after = line.substr(open.size());
        if (!after.empty() && after != "--") continue;  // a longer boundary of another part
        if (start) parts.push_back(ReadEntity(body, *start, i));
        if (after == "--") return parts;
        start = i + 1;
    }
    if (start) parts.push_back(ReadEntity(body, *start, body.size()));  // no closing line
    return parts;
}

// "rfc822; user@example.org" -> "user@example.org" (angle brackets dropped too).
std::string AfterType(std::string_view value) {
    size_t semicolon = value.find(';');
    std::string_view rest =
        Trim(semicolon == std::string_view::npos ? value : value.substr(semicolon + 1));
    if (rest.size() >= 2 && rest.front() == '<' && rest.back() == '>')
        rest = rest.substr(1, rest.size() - 2);
    return std::string(rest);
}

ReportAction ActionOf(std::string_view value) {
    std::string action = LowerText(Trim(value.substr(0, value.find_first_of(" \t("))));
    if (action == "failed") return ReportAction::kFailed;
    if (action == "delayed") return ReportAction::kDelayed;
    if (action == "delivered") return ReportAction::kDelivered;
    if (action == "relayed") return ReportAction::kRelayed;
    if (action == "expanded") return ReportAction::kExpanded;
    return ReportAction::kUnknown;
}

// The status code alone: "5.1.1 (bad mailbox)" -> "5.1.1"; empty when it is no code.
std::string StatusCode(std::string_view value) {
    std::string_view code = Trim(value.substr(0, value.find_first_of(" \t(")));
    int dots = 0;
    for (char c : code) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return {};
        }
    }
    if (dots != 2 || code.empty() || (code[0] != '2' && code[0] != '4' && code[0] != '5'))
        return {};
    return std::string(code);
}

// The recipients of a message/delivery-status part: blocks of fields, the first one about
// the message as a whole.
void ReadStatusPart(const std::vector<std::string_view>& body, DeliveryReport& report) {
    size_t at = 0;
    (void)ReadFields(body, at);  // per message: the reporting MTA
    while (at < body.size()) {
        size_t before = at;
        Fields block = ReadFields(body, at);
        if (at == before) ++at;
        std::string recipient = AfterType(FieldOf(block, "final-recipient"));
        if (recipient.empty()) recipient = AfterType(FieldOf(block, "original-recipient"));
        if (recipient.empty()) continue;
        RecipientOutcome outcome;
        outcome.recipient = recipient;
        outcome.action = ActionOf(FieldOf(block, "action"));
        outcome.status = StatusCode(FieldOf(block, "status"));
        outcome.remoteMta = AfterType(FieldOf(block, "remote-mta"));
        outcome.diagnostic = AfterType(FieldOf(block, "diagnostic-code"));
        outcome.failureClass = ClassOfFailure(outcome.status, outcome.diagnostic);
        report.recipients.push_back(std::move(outcome));
    }
}

void ReadFeedbackPart(const std::vector<std::string_view>& body, DeliveryReport& report) {
    size_t at = 0;
    Fields fields = ReadFields(body, at);
    RecipientOutcome outcome;
    outcome.recipient = AfterType(FieldOf(fields, "original-rcpt-to"));
    outcome.failureClass = FailureClass::kComplaint;
    if (!outcome.recipient.empty()) report.recipients.push_back(std::move(outcome));
}

bool IsAutoReply(const Fields& fields) {
    std::string submitted = LowerText(FieldOf(fields, "auto-submitted"));
    if (submitted.rfind("auto-replied", 0) == 0) return true;
    if (!FieldOf(fields, "x-autoreply").empty() || !FieldOf(fields, "x-autorespond").empty())
        return true;
    std::string precedence = LowerText(FieldOf(fields, "precedence"));
    if (precedence == "auto_reply") return true;
    std::string subject = FieldOf(fields, "subject");
    for (std::string_view prefix : {"Out of Office", "Automatic reply", "Auto:", "Autoreply"})
        if (StartsWithNoCase(subject, prefix)) return true;
    return false;
}

// Reads an entity; true once it found a report (delivery status or feedback).
bool ReadEntityReport(const Fields& fields, const std::vector<std::string_view>& body,
                      DeliveryReport& report, int depth) {
    if (depth > kDeepestNesting) return false;
    std::string contentType = FieldOf(fields, "content-type");
    std::string type = MediaType(contentType);
    if (type.rfind("multipart/", 0) == 0) {
        std::vector<Entity> parts = Parts(body, Parameter(contentType, "boundary"));
        bool found = false;
        for (const Entity& part : parts) {
            std::string partType = MediaType(FieldOf(part.fields, "content-type"));
            if (partType == "message/delivery-status" ||
                partType == "message/global-delivery-status") {
                report.kind = ReportKind::kDeliveryStatus;
                ReadStatusPart(part.body, report);
                found = true;
            } else if (partType == "message/feedback-report") {
                report.kind = ReportKind::kFeedback;
                ReadFeedbackPart(part.body, report);
                found = true;
            }
        }
        if (found) return true;
        // A report forwarded inside another message, or in a nested multipart.
        for (const Entity& part : parts) {
            std::string partType = MediaType(FieldOf(part.fields, "content-type"));
            if (partType.rfind("multipart/", 0) == 0 &&
                ReadEntityReport(part.fields, part.body, report, depth + 1))
                return true;
            if (partType == "message/rfc822" || partType == "message/global") {
                size_t at = 0;
                Fields inner = ReadFields(part.body, at);
                std::vector<std::string_view> innerBody(part.body.begin() + static_cast<long>(at),
                                                        part.body.end());
                if (ReadEntityReport(inner, innerBody, report, depth + 1)) return true;
            }
        }
    }
    return false;
}

// The first enhanced status code in a text ("550 5.1.1 User unknown", "(#5.1.1)").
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

// An address alone on a line, maybe in angle brackets and with a colon after it.
std::string LoneAddress(std::string_view line) {
    std::string_view text = Trim(line);
    if (!text.empty() && text.back() == ':') text.remove_suffix(1);
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
        text = text.substr(1, text.size() - 2);
    if (text.empty() || text.find('@') == std::string_view::npos ||
        text.find_first_of(" \t<>()\",;") != std::string_view::npos)
        return {};
    return std::string(text);
}

void AddPlain(DeliveryReport& report, std::string recipient, ReportAction action,
              const std::string& explanation, std::string remoteMta) {
    RecipientOutcome outcome;
    outcome.recipient = std::move(recipient);
    outcome.action = action;
    outcome.status = FirstStatusIn(explanation);
    outcome.remoteMta = std::move(remoteMta);
    outcome.diagnostic = std::string(Trim(explanation));
    outcome.failureClass = ClassOfFailure(outcome.status, outcome.diagnostic);
    report.recipients.push_back(std::move(outcome));
}

// Reports in plain text, as mail servers wrote them before delivery status notifications
// (qmail), or still write them when asked to (Exim): each failed address on a line of its
// own, its explanation on the lines after it.
bool ReadPlainReport(const std::vector<std::string_view>& body, DeliveryReport& report) {
    std::string all;
    for (std::string_view line : body) all += LowerText(line) + "\n";
    bool qmail = all.find("this is the qmail-send program") != std::string::npos;
    size_t exim = all.find("the following address(es) failed:");
    if (!qmail && exim == std::string::npos) return false;
    bool permanent = qmail ? all.find("this is a permanent error") != std::string::npos : true;
    ReportAction action = permanent ? ReportAction::kFailed : ReportAction::kDelayed;
    bool started = !qmail;
    size_t from = 0;
    if (!qmail) {
        for (; from < body.size(); ++from)
            if (LowerText(body[from]).find("the following address(es) failed:") !=
                std::string::npos) {
                ++from;
                break;
            }
    }
    std::string recipient;
    std::string explanation;
    std::string remoteMta;
    auto flush = [&] {
        if (!recipient.empty()) AddPlain(report, recipient, action, explanation, remoteMta);
        recipient.clear();
        explanation.clear();
        remoteMta.clear();
    };
    for (size_t i = from; i < body.size(); ++i) {
        std::string_view line = body[i];
        std::string lower = LowerText(Trim(line));
        // The returned message ends the list of failures.
        if (lower.find("--- below this line is a copy of the message") != std::string::npos ||
            lower.find("------ this is a copy of the message") != std::string::npos)
            break;
        std::string address = LoneAddress(line);
        if (!address.empty() && (qmail ? Trim(line).back() == ':'
                                       : line.rfind("  ", 0) == 0 && line.rfind("    ", 0) != 0)) {
            flush();
            recipient = address;
            started = true;
            continue;
        }
        if (!started || recipient.empty()) continue;
        if (lower.rfind("host ", 0) == 0) {
            std::string_view host = Trim(Trim(line).substr(5));
            remoteMta = std::string(host.substr(0, host.find_first_of(" [")));
        }
        if (!lower.empty())
            explanation += (explanation.empty() ? "" : " ") + std::string(Trim(line));
    }
    flush();
    if (report.recipients.empty()) return false;
    report.kind = ReportKind::kDeliveryStatus;
    return true;
}

}  // namespace

FailureClass ClassOfFailure(std::string_view status, std::string_view diagnostic) {
    std::string text = LowerText(diagnostic);
    if (!status.empty() && status[0] == '4') return FailureClass::kTemporary;
    if (status.rfind("5.7.", 0) == 0) return FailureClass::kPolicy;
    // Refusals of the sender that come with another code.
    for (std::string_view hint : {"spam", "blocked", "blocklist", "blacklist", "block list",
                                  "reputation", "dmarc", "policy", "not authorized"})
        if (text.find(hint) != std::string::npos) return FailureClass::kPolicy;
    if (status.rfind("5.1.", 0) == 0 || status == "5.2.1") return FailureClass::kMailboxGone;
    if (status == "5.2.2") return FailureClass::kTemporary;  // mailbox full
    if (status.rfind("5.6.", 0) == 0 || status == "5.3.4" || status == "5.2.3")
        return FailureClass::kContent;
    return FailureClass::kUnknown;
}

DeliveryReport ReadDeliveryReport(std::string_view message) {
    DeliveryReport report;
    std::vector<std::string_view> lines = Lines(message);
    size_t at = 0;
    Fields fields = ReadFields(lines, at);
    std::vector<std::string_view> body(lines.begin() + static_cast<long>(at), lines.end());
    if (ReadEntityReport(fields, body, report, 0)) return report;
    report.recipients.clear();
    if (MediaType(FieldOf(fields, "content-type")).rfind("multipart/", 0) != 0 &&
        ReadPlainReport(body, report))
        return report;
    report.recipients.clear();
    report.kind = IsAutoReply(fields) ? ReportKind::kAutoReply : ReportKind::kNotAReport;
    return report;
}

const char* ReportActionName(ReportAction action) {
    switch (action) {
        case ReportAction::kFailed:
            return "failed";
        case ReportAction::kDelayed:
            return "delayed";
        case ReportAction::kDelivered:
            return "delivered";
        case ReportAction::kRelayed:
            return "relayed";
        case ReportAction::kExpanded:
            return "expanded";
        case ReportAction::kUnknown:
            break;
    }
    return "unknown";
}

const char* FailureClassName(FailureClass failure) {
    switch (failure) {
        case FailureClass::kMailboxGone:
            return "mailbox-gone";
        case FailureClass::kTemporary:
            return "temporary";
        case FailureClass::kPolicy:
            return "policy";
        case FailureClass::kContent:
            return "content";
        case FailureClass::kComplaint:
            return "complaint";
        case FailureClass::kUnknown:
            break;
    }
    return "unknown";
}

const char* ReportKindName(ReportKind kind) {
    switch (kind) {
        case ReportKind::kDeliveryStatus:
            return "delivery-status";
        case ReportKind::kFeedback:
            return "feedback";
        case ReportKind::kAutoReply:
            return "auto-reply";
        case ReportKind::kNotAReport:
            break;
    }
    return "not-a-report";
}

}  // namespace vorna
