// Delivery reports; see delivery_report.h. Reports are small: the message is read as one
// text (at most kReadLimit of it), split into header and body, and a multipart body into
// its parts by boundary. Plain-text bounces are read in plain_bounces.cpp.
#include "text/delivery_report.h"

#include <array>
#include <optional>
#include <utility>

#include "platform/conversions.h"
#include "text/encoded_words.h"
#include "text/plain_bounces.h"

namespace vorna {

namespace {

constexpr int kDeepestNesting = 4;  // multiparts and forwarded messages inside each other
// What of a message is read: a report's own parts come first and are small, what follows
// is the returned message. Bounds the work for any input.
constexpr size_t kReadLimit = 1 << 20;
constexpr size_t kDiagnosticLimit = 2000;  // bytes of a diagnostic kept
constexpr size_t kHostLimit = 255;
constexpr size_t kEncodedWordLimit = 200;  // RFC 2047 allows 75; some mailers write longer
// Recipients taken from one report: far more than any real one names, few enough that
// a forged one of a megabyte costs little.
constexpr size_t kRecipientLimit = 1000;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

using Fields = std::vector<std::pair<std::string, std::string>>;  // lower-case name, value

// Header fields (unfolded) of lines, up to the first empty one; the index after it.
Fields ReadFields(const std::vector<std::string_view>& lines, size_t& at) {
    Fields fields;
    for (; at < lines.size(); ++at) {
        std::string_view line = lines[at];
        if (TrimLine(line).empty()) {
            ++at;
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().second += " " + std::string(TrimLine(line));
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // not a field: passed over
        fields.emplace_back(ToLowerAscii(TrimLine(line.substr(0, colon))),
                            std::string(TrimLine(line.substr(colon + 1))));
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
        std::string_view rest = TrimLine(value.substr(pos));
        if (!StartsWithNoCase(rest, name)) continue;
        rest = TrimLine(rest.substr(name.size()));
        if (rest.empty() || rest[0] != '=') continue;
        rest = TrimLine(rest.substr(1));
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
    return ToLowerAscii(TrimLine(contentType.substr(0, contentType.find(';'))));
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
        std::string_view line = TrimLine(body[i]);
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

// The parts of a multipart body whose boundary parameter is missing or names no line of
// it (mangled by a gateway): the first line that looks like a boundary is taken as one.
std::vector<Entity> PartsOf(const Fields& fields, const std::vector<std::string_view>& body) {
    std::vector<Entity> parts = Parts(body, Parameter(FieldOf(fields, "content-type"), "boundary"));
    if (!parts.empty()) return parts;
    for (std::string_view line : body) {
        std::string_view text = TrimLine(line);
        if (text.size() > 2 && text.substr(0, 2) == "--" &&
            text.find_first_of(" \t") == std::string_view::npos) {
            if (text.size() > 4 && text.substr(text.size() - 2) == "--")
                text.remove_suffix(2);  // only the closing line is left
            return Parts(body, std::string(text.substr(2)));
        }
    }
    return parts;
}

// A body with its transfer encoding (quoted-printable, base64) removed, lines joined by LF.
std::string DecodedBody(const Fields& fields, const std::vector<std::string_view>& body) {
    std::string encoding = ToLowerAscii(TrimLine(FieldOf(fields, "content-transfer-encoding")));
    std::string out;
    if (encoding == "base64") {
        std::string joined;
        for (std::string_view line : body) joined += line;
        out = DecodeBase64Text(joined);
    } else if (encoding == "quoted-printable") {
        for (std::string_view line : body) {
            bool softBreak = false;
            out += DecodeQuotedPrintableLine(line, softBreak);
            if (!softBreak) out += '\n';
        }
    } else {
        for (std::string_view line : body) {
            out += line;
            out += '\n';
        }
    }
    return out;
}

// RFC 6533 utf-8 addresses may carry "\x{FC}" for what a 7-bit part cannot hold.
std::string DecodeEmbeddedUnicode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 3) == "\\x{") {
            size_t close = text.find('}', i + 3);
            std::string_view hex = close == std::string_view::npos
                                       ? std::string_view{}
                                       : text.substr(i + 3, close - i - 3);
            uint32_t code = 0;
            bool ok = !hex.empty() && hex.size() <= 6;
            for (char c : hex) {
                int digit = c >= '0' && c <= '9'   ? c - '0'
                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
                if (digit < 0) ok = false;
                code = code * 16 + static_cast<uint32_t>(digit < 0 ? 0 : digit);
            }
            if (ok && code >= 0x20) {
                AppendUtf8(code, out);
                i = close;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// "rfc822; user@example.org" -> "user@example.org" (angle brackets dropped too).
std::string AfterType(std::string_view value) {
    size_t semicolon = value.find(';');
    std::string_view rest =
        TrimLine(semicolon == std::string_view::npos ? value : value.substr(semicolon + 1));
    if (rest.size() >= 2 && rest.front() == '<' && rest.back() == '>')
        rest = rest.substr(1, rest.size() - 2);
    return std::string(rest);
}

// A recipient field's address: as AfterType, also from "Name <user@example.org>", and
// RFC 6533 utf-8 addresses decoded.
std::string AddressAfterType(std::string_view value) {
    size_t semicolon = value.find(';');
    std::string_view type =
        semicolon == std::string_view::npos ? "" : TrimLine(value.substr(0, semicolon));
    std::string_view rest =
        TrimLine(semicolon == std::string_view::npos ? value : value.substr(semicolon + 1));
    size_t open = rest.rfind('<');
    size_t close = rest.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        rest = rest.substr(open + 1, close - open - 1);
    if (EqualsNoCase(type, "utf-8")) return DecodeEmbeddedUnicode(rest);
    return std::string(rest);
}

ReportAction ActionOf(std::string_view value) {
    std::string action = ToLowerAscii(TrimLine(value.substr(0, value.find_first_of(" \t("))));
    if (action == "failed") return ReportAction::kFailed;
    if (action == "delayed") return ReportAction::kDelayed;
    if (action == "delivered") return ReportAction::kDelivered;
    if (action == "relayed") return ReportAction::kRelayed;
    if (action == "expanded") return ReportAction::kExpanded;
    return ReportAction::kUnknown;
}

// The status code alone: "5.1.1 (bad mailbox)" -> "5.1.1"; empty when it is no code.
std::string StatusCode(std::string_view value) {
    std::string_view code = TrimLine(value.substr(0, value.find_first_of(" \t(")));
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
// the message as a whole. Some writers leave out the empty line between the blocks, so a
// recipient field that comes again, or after the fields of a recipient, starts a new one.
void ReadStatusPart(const std::vector<std::string_view>& body, DeliveryReport& report) {
    size_t at = 0;
    while (at < body.size()) {
        size_t before = at;
        Fields block = ReadFields(body, at);
        if (at == before) ++at;
        std::vector<Fields> groups(1);
        bool hasFinal = false;     // the current group has a Final-Recipient
        bool hasOriginal = false;  // ... an Original-Recipient
        bool hasOther = false;     // ... other fields after one of them
        for (auto& field : block) {
            bool final = field.first == "final-recipient";
            bool original = field.first == "original-recipient";
            if ((final || original) &&
                (hasOther || (final && hasFinal) || (original && hasOriginal))) {
                groups.emplace_back();
                hasFinal = hasOriginal = hasOther = false;
            }
            hasFinal = hasFinal || final;
            hasOriginal = hasOriginal || original;
            hasOther = hasOther || (!final && !original && (hasFinal || hasOriginal));
            groups.back().push_back(std::move(field));
        }
        for (const Fields& group : groups) {
            std::string recipient = AddressAfterType(FieldOf(group, "final-recipient"));
            if (recipient.empty())
                recipient = AddressAfterType(FieldOf(group, "original-recipient"));
            if (recipient.empty()) continue;
            AddOutcome(report, recipient, ActionOf(FieldOf(group, "action")),
                       FieldOf(group, "status"), AfterType(FieldOf(group, "remote-mta")),
                       AfterType(FieldOf(group, "diagnostic-code")));
        }
    }
}

// The length of the control character at pos: 1 for C0 and DEL, 2 for a C1 one written
// as UTF-8 (some terminals act on those too); 0 for any other.
size_t ControlLength(std::string_view text, size_t pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x20 || byte == 0x7F) return 1;
    if (byte == 0xC2 && pos + 1 < text.size() &&
        static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[pos + 1]) <= 0x9F)
        return 2;
    return 0;
}

bool HasControlBytes(std::string_view text) {
    for (size_t pos = 0; pos < text.size(); ++pos)
        if (ControlLength(text, pos) > 0) return true;
    return false;
}

void ReadFeedbackPart(const std::vector<std::string_view>& body, DeliveryReport& report) {
    size_t at = 0;
    Fields fields = ReadFields(body, at);
    RecipientOutcome outcome;
    outcome.recipient = AddressAfterType(FieldOf(fields, "original-rcpt-to"));
    outcome.failureClass = FailureClass::kComplaint;
    if (!outcome.recipient.empty() && !HasControlBytes(outcome.recipient) &&
        report.recipients.size() < kRecipientLimit)
        report.recipients.push_back(std::move(outcome));
}

// A Subject with its encoded words decoded (the blanks between two of them dropped, as RFC
// 2047 says; one written against a colon, as some mailers do, is read too) and raw 8-bit
// text read as UTF-8 or Windows-1252.
std::string DecodedSubject(std::string_view subject) {
    std::string out;
    size_t pos = 0;
    size_t afterWord = std::string_view::npos;  // where the last encoded word ended
    while (pos < subject.size()) {
        size_t start = subject.find("=?", pos);
        if (start == std::string_view::npos) break;
        // "=?charset?X?text?=": the end is the "?=" after the third question mark.
        // Looked for within kEncodedWordLimit, so that a long subject costs linear time.
        std::string_view word = subject.substr(start, kEncodedWordLimit);
        size_t q1 = word.find('?', 2);
        size_t q2 = q1 == std::string_view::npos ? q1 : word.find('?', q1 + 1);
        size_t end = q2 == std::string_view::npos ? q2 : word.find("?=", q2 + 1);
        std::optional<std::string> decoded;
        if (end != std::string_view::npos) decoded = DecodeEncodedWord(word.substr(0, end + 2));
        if (decoded) end += start;
        if (!decoded) {
            out += AsUtf8(subject.substr(pos, start + 2 - pos));
            pos = start + 2;
            continue;
        }
        std::string_view between = subject.substr(pos, start - pos);
        if (!(afterWord == pos && between.find_first_not_of(" \t") == std::string_view::npos))
            out += AsUtf8(between);
        out += *decoded;
        pos = end + 2;
        afterWord = pos;
    }
    out += AsUtf8(subject.substr(pos));
    return out;
}

bool IsAutoReply(const Fields& fields) {
    std::string submitted = ToLowerAscii(FieldOf(fields, "auto-submitted"));
    if (submitted.rfind("auto-replied", 0) == 0) return true;
    if (!FieldOf(fields, "x-autoreply").empty() || !FieldOf(fields, "x-autorespond").empty())
        return true;
    std::string precedence = ToLowerAscii(FieldOf(fields, "precedence"));
    if (precedence == "auto_reply") return true;
    // Mail programs set the subject of an absence reply in the user's language. Only
    // ASCII letters are compared case-blind, so the accented ones are given both ways.
    std::string subject = ToLowerAscii(DecodedSubject(FieldOf(fields, "subject")));
    for (std::string_view prefix :
         {"out of office", "automatic reply", "auto:", "autoreply", "auto-reply", "auto reply",
          "abwesenheitsnotiz", "automatische antwort", "abwesend:", "r\xc3\xa9ponse automatique",
          "r\xc3\x89ponse automatique", "reponse automatique", "absence du bureau",
          "message d'absence", "respuesta autom\xc3\xa1tica", "respuesta autom\xc3\x81tica",
          "respuesta automatica", "fuera de la oficina", "fuera de oficina"})
        if (subject.rfind(prefix, 0) == 0) return true;
    return false;
}

// Reads an entity; true once it found a report (delivery status or feedback).
bool ReadEntityReport(const Fields& fields, const std::vector<std::string_view>& body,
                      DeliveryReport& report, int depth) {
    if (depth > kDeepestNesting) return false;
    std::string type = MediaType(FieldOf(fields, "content-type"));
    if (type.rfind("multipart/", 0) != 0) return false;
    std::vector<Entity> parts = PartsOf(fields, body);
    bool found = false;
    for (const Entity& part : parts) {
        std::string partType = MediaType(FieldOf(part.fields, "content-type"));
        bool status =
            partType == "message/delivery-status" || partType == "message/global-delivery-status";
        if (!status && partType != "message/feedback-report") continue;
        // Some gateways base64 a report part; it is read as its text.
        std::string text = DecodedBody(part.fields, part.body);
        std::vector<std::string_view> lines = ReportLines(text);
        if (status) {
            report.kind = ReportKind::kDeliveryStatus;
            ReadStatusPart(lines, report);
        } else {
            report.kind = ReportKind::kFeedback;
            ReadFeedbackPart(lines, report);
        }
        found = true;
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
    return false;
}

// An HTML body as text: tags dropped, line-breaking ones made line ends, the common
// entities replaced. Enough for the wording of a bounce, no more.
std::string HtmlAsText(std::string_view html) {
    std::string out;
    for (size_t i = 0; i < html.size(); ++i) {
        char c = html[i];
        if (c == '<') {
            size_t close = html.find('>', i);
            if (close == std::string_view::npos) break;
            std::string tag = ToLowerAscii(html.substr(i + 1, close - i - 1));
            std::string_view name =
                std::string_view(tag).substr(0, tag.find_first_of(" \t\r\n/>", 1));
            if (name == "br" || name == "/p" || name == "p" || name == "/div" || name == "/tr" ||
                name == "/li" || name == "/h1" || name == "/h2" || name == "/h3" ||
                name == "/table")
                out += '\n';
            if (name == "/td") out += ' ';
            i = close;
        } else if (c == '&') {
            static constexpr std::array<std::pair<std::string_view, char>, 7> kEntities{
                {{"&lt;", '<'},
                 {"&gt;", '>'},
                 {"&amp;", '&'},
                 {"&nbsp;", ' '},
                 {"&quot;", '"'},
                 {"&#39;", '\''},
                 {"&apos;", '\''}}};
            bool replaced = false;
            for (const auto& [entity, ch] : kEntities) {
                if (html.substr(i, entity.size()) == entity) {
                    out += ch;
                    i += entity.size() - 1;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) out += c;
        } else if (c == '\r' || c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The text of a message that a plain-text bounce is read from: its text/plain part (the
// first one, looked for in nested multiparts too), else its HTML one as text, else the
// whole body (also when the parts cannot be told apart).
std::string BounceText(const Fields& fields, const std::vector<std::string_view>& body, int depth) {
    std::string type = MediaType(FieldOf(fields, "content-type"));
    if (type.rfind("multipart/", 0) != 0 || depth > kDeepestNesting) {
        std::string text = DecodedBody(fields, body);
        return type == "text/html" ? HtmlAsText(text) : text;
    }
    std::vector<Entity> parts = PartsOf(fields, body);
    if (parts.empty()) return DecodedBody(fields, body);
    const Entity* html = nullptr;
    for (const Entity& part : parts) {
        std::string partType = MediaType(FieldOf(part.fields, "content-type"));
        if (partType.empty() || partType == "text/plain")
            return DecodedBody(part.fields, part.body);
        if (partType.rfind("multipart/", 0) == 0) {
            std::string inner = BounceText(part.fields, part.body, depth + 1);
            if (!inner.empty()) return inner;
        }
        if (partType == "text/html" && html == nullptr) html = &part;
    }
    if (html != nullptr) return HtmlAsText(DecodedBody(html->fields, html->body));
    return {};
}

// "user unknown" and the like: the receiver says the mailbox is not there.
constexpr std::string_view kMailboxGoneWords[] = {"user unknown",
                                                  "unknown user",
                                                  "unknown recipient",
                                                  "recipient unknown",
                                                  "no such user",
                                                  "no such mailbox",
                                                  "no such recipient",
                                                  "no mailbox",
                                                  "does not exist",
                                                  "doesn't exist",
                                                  "not exist",
                                                  "recipientnotfound",
                                                  "recipient not found",
                                                  "user not found",
                                                  "mailbox not found",
                                                  "invalid recipient",
                                                  "invalid mailbox",
                                                  "unknown local part",
                                                  "unrouteable address",
                                                  "user doesn't have a",
                                                  "account has been disabled",
                                                  "account is disabled",
                                                  "mailbox is disabled",
                                                  "no longer available",
                                                  "not listed in domino directory",
                                                  "wasn't found at"};
// Words that say the receiver refuses the sender itself: its address, host, reputation.
constexpr std::string_view kSenderRefusalWords[] = {"spam",
                                                    "blocklist",
                                                    "blacklist",
                                                    "block list",
                                                    "black list",
                                                    "denylist",
                                                    "dnsbl",
                                                    "reputation",
                                                    "dmarc",
                                                    "unsolicited",
                                                    "banned",
                                                    "client host",
                                                    "sender address rejected",
                                                    "in reply to mail from",
                                                    "after mail from"};
// ... as words of their own: "listed" but not "greylisted".
constexpr std::string_view kSenderRefusalTokens[] = {"rbl", "spf", "dkim", "uribl", "listed"};
// Words of a refusal whose subject is not named: a refusal of the sender unless the text
// says otherwise.
constexpr std::string_view kPolicyWords[] = {"blocked",       "policy",          "not authorized",
                                             "not permitted", "relaying denied", "prohibited"};
constexpr std::string_view kContentWords[] = {
    "message content", "content rejected", "its content",  "content restriction",
    "virus",           "malware",          "infected",     "attachment",
    "too large",       "too big",          "size exceeds", "exceeds size"};
constexpr std::string_view kFullWords[] = {"over quota",       "quota exceeded",
                                           "mailbox full",     "mailbox is full",
                                           "exceeded storage", "insufficient storage"};

template <size_t N>
bool HasAny(std::string_view text, const std::string_view (&words)[N]) {
    for (std::string_view word : words)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A token standing alone: "rbl" in "RBL rejection", not in "verbless".
bool HasToken(std::string_view text, std::string_view token) {
    for (size_t pos = text.find(token); pos != std::string_view::npos;
         pos = text.find(token, pos + 1)) {
        size_t end = pos + token.size();
        if ((pos == 0 || !IsAlnum(text[pos - 1])) && (end == text.size() || !IsAlnum(text[end])))
            return true;
    }
    return false;
}

// Yahoo's refusal codes of a sender, always in brackets: "[BL21]", "[TSS04]", "[TS01]".
bool HasProviderRefusalCode(std::string_view text) {
    for (size_t pos = text.find('['); pos != std::string_view::npos;
         pos = text.find('[', pos + 1)) {
        std::string_view rest = text.substr(pos + 1);
        for (std::string_view prefix : {"bl", "tss", "ts"}) {
            if (rest.substr(0, prefix.size()) != prefix) continue;
            size_t digits = prefix.size();
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
            if (digits > prefix.size() && digits < rest.size() && rest[digits] == ']') return true;
        }
    }
    return false;
}

bool RefusesTheSender(std::string_view text) {
    if (HasAny(text, kSenderRefusalWords) || HasProviderRefusalCode(text)) return true;
    for (std::string_view token : kSenderRefusalTokens)
        if (HasToken(text, token)) return true;
    return false;
}

// A code given as the whole status field may be the plain class ("5.0.0") while the
// diagnostic holds the receiver's own, finer code: that one tells more.
std::string ChosenStatus(std::string_view field, std::string_view diagnostic) {
    std::string code = StatusCode(field);
    if (code.empty()) code = FirstStatusIn(field);
    std::string fromDiagnostic = FirstStatusIn(diagnostic);
    if (code.empty()) return fromDiagnostic;
    if (code.size() == 5 && code.substr(1) == ".0.0" && !fromDiagnostic.empty() &&
        fromDiagnostic[0] == code[0])
        return fromDiagnostic;
    return code;
}

std::string SafeDiagnostic(std::string_view text) {
    std::string utf8 = AsUtf8(TrimLine(text));
    std::string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size() && out.size() < kDiagnosticLimit; ++pos) {
        size_t control = ControlLength(utf8, pos);
        out += control > 0 ? ' ' : utf8[pos];
        if (control > 1) pos += control - 1;
    }
    // Cut at the start of a character, not inside one.
    if (out.size() >= kDiagnosticLimit && out.size() < utf8.size()) {
        size_t cut = out.size();
        while (cut > 0 && (static_cast<unsigned char>(out[cut - 1]) & 0xC0) == 0x80) --cut;
        if (cut > 0 && (static_cast<unsigned char>(out[cut - 1]) & 0xC0) == 0xC0) --cut;
        out.resize(cut);
    }
    return out;
}

// The host name alone: "mx.example.net [192.0.2.7]" and "mx.example.net." -> mx.example.net.
std::string SafeHost(std::string_view text) {
    std::string_view host = TrimLine(text);
    if (!host.empty() && host.front() == '[') host.remove_prefix(1);  // "[192.0.2.7]"
    size_t end = 0;
    while (end < host.size() && end < kHostLimit) {
        char c = host[end];
        bool ok = IsAlnum(LowerAscii(c)) || c == '.' || c == '-' || c == '_' || c == ':';
        if (!ok) break;
        ++end;
    }
    host = host.substr(0, end);
    while (!host.empty() && (host.back() == '.' || host.back() == ':')) host.remove_suffix(1);
    return std::string(host);
}

}  // namespace

void AddOutcome(DeliveryReport& report, std::string_view recipient, ReportAction action,
                std::string_view status, std::string_view remoteMta, std::string_view diagnostic) {
    if (recipient.empty() || HasControlBytes(recipient) ||
        report.recipients.size() >= kRecipientLimit)
        return;
    RecipientOutcome outcome;
    outcome.recipient = std::string(recipient);
    outcome.status = ChosenStatus(status, diagnostic);
    outcome.action = action;
    // A report without its Action still says, through the status, what happened.
    if (action == ReportAction::kUnknown && !outcome.status.empty()) {
        if (outcome.status[0] == '5') outcome.action = ReportAction::kFailed;
        if (outcome.status[0] == '4') outcome.action = ReportAction::kDelayed;
    }
    outcome.remoteMta = SafeHost(remoteMta);
    outcome.diagnostic = SafeDiagnostic(diagnostic);
    outcome.failureClass = ClassOfFailure(outcome.status, outcome.diagnostic);
    report.recipients.push_back(std::move(outcome));
}

// The order matters, and each step is there because of a kind of report seen in the wild:
// a member is only ever judged for a mailbox that is gone, so whenever the words speak of
// the sender (the list's host, address, reputation or authentication) the class is policy,
// even under a 5.1.1 some receivers give every refusal. A dead address mistaken for a
// refusal of the list shows again later with plainer words; a refusal of the list mistaken
// for dead addresses would disable good members by the hundred.
FailureClass ClassOfFailure(std::string_view status, std::string_view diagnostic) {
    std::string text = ToLowerAscii(diagnostic);
    const bool senderRefused = RefusesTheSender(text);
    // Deferrals are temporary, unless the receiver defers the sender ("[TSS04]").
    if (!status.empty() && status[0] == '4')
        return senderRefused ? FailureClass::kPolicy : FailureClass::kTemporary;
    if (status == "5.2.2" || HasAny(text, kFullWords)) return FailureClass::kTemporary;
    // X.1.7 and X.1.8 are about the sender's address, not the recipient's.
    if (status == "5.1.7" || status == "5.1.8") return FailureClass::kPolicy;
    const bool gone = HasAny(text, kMailboxGoneWords);
    // The sender refused by name beats words about the recipient ("Sender address
    // rejected: User unknown" is about the list's own address).
    if (senderRefused && (!gone || text.find("sender address rejected") != std::string::npos ||
                          text.find("mail from") != std::string::npos))
        return FailureClass::kPolicy;
    // "550 5.7.1 ... User unknown": receivers that give 5.7.1 for every refusal still say
    // which one it was.
    if (gone) return FailureClass::kMailboxGone;
    if (status.rfind("5.6.", 0) == 0 || status == "5.3.4" || status == "5.2.3" ||
        HasAny(text, kContentWords))
        return FailureClass::kContent;
    if (status.rfind("5.7.", 0) == 0 || HasAny(text, kPolicyWords)) return FailureClass::kPolicy;
    if (status.rfind("5.1.", 0) == 0 || status == "5.2.1") return FailureClass::kMailboxGone;
    return FailureClass::kUnknown;
}

DeliveryReport ReadDeliveryReport(std::string_view message) {
    DeliveryReport report;
    std::vector<std::string_view> lines = ReportLines(message.substr(0, kReadLimit));
    size_t at = 0;
    Fields fields = ReadFields(lines, at);
    std::vector<std::string_view> body(lines.begin() + static_cast<long>(at), lines.end());
    if (ReadEntityReport(fields, body, report, 0)) return report;
    report.recipients.clear();
    // An automatic reply that quotes a bounce in its text is still only a reply.
    if (IsAutoReply(fields)) {
        report.kind = ReportKind::kAutoReply;
        return report;
    }
    if (ReadPlainBounce(BounceText(fields, body, 0), report)) return report;
    report.recipients.clear();
    report.kind = ReportKind::kNotAReport;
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
