// The automatic-mail check; see automatic_mail.h.
#include "text/automatic_mail.h"

#include "platform/conversions.h"
#include "text/address_parser.h"

namespace vorna {

namespace {

constexpr std::string_view kAutoSubmitted = "Auto-Submitted:";
constexpr std::string_view kPrecedence = "Precedence:";
constexpr std::string_view kReturnPath = "Return-Path:";
constexpr std::string_view kFrom = "From:";
constexpr std::string_view kListId = "List-Id:";
constexpr std::string_view kXLoop = "X-Loop:";
constexpr size_t kShownValueLimit = 120;  // of a header value in the log line

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The value after the name, up to the first ";" (parameters follow it), trimmed.
std::string_view ValueOf(std::string_view field, size_t nameLength) {
    std::string_view value = field.substr(nameLength);
    return Trimmed(value.substr(0, value.find(';')));
}

// The first word of a value: a comment in brackets or a blank ends it.
std::string_view Keyword(std::string_view value) {
    size_t end = 0;
    while (end < value.size() && !IsBlank(value[end]) && value[end] != '(') ++end;
    return value.substr(0, end);
}

// Text from a header for the log line, cut (the log shows control bytes as "?").
std::string Shown(std::string_view text) {
    return std::string(text.substr(0, kShownValueLimit));
}

// The identifier of a List-Id value: what stands in angle brackets, else the whole value.
std::string_view ListIdentifier(std::string_view value) {
    size_t open = value.rfind('<');
    if (open == std::string_view::npos) return Trimmed(value);
    size_t close = value.find('>', open);
    if (close == std::string_view::npos) return Trimmed(value.substr(open + 1));
    return Trimmed(value.substr(open + 1, close - open - 1));
}

}  // namespace

bool IsDaemonAddress(std::string_view address) {
    std::string_view local = address.substr(0, address.find('@'));
    return EqualsNoCase(local, "MAILER-DAEMON") || EqualsNoCase(local, "postmaster");
}

void AutomaticMailCheck::Mark(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
}

void AutomaticMailCheck::Take(std::string_view field) {
    if (HeaderMatches(field, kAutoSubmitted)) {
        std::string_view value = ValueOf(field, kAutoSubmitted.size());
        if (!EqualsNoCase(Keyword(value), "no")) Mark("Auto-Submitted: " + Shown(value));
    } else if (HeaderMatches(field, kPrecedence)) {
        std::string_view value = Keyword(ValueOf(field, kPrecedence.size()));
        if (EqualsNoCase(value, "bulk") || EqualsNoCase(value, "junk") ||
            EqualsNoCase(value, "list"))
            Mark("Precedence: " + Shown(value));
    } else if (HeaderMatches(field, kReturnPath)) {
        // The mail server writes the envelope sender first; later ones are the sender's text.
        if (returnPathSeen_) return;
        returnPathSeen_ = true;
        AddressList path = ParseReturnPath(field.substr(kReturnPath.size()));
        envelope_ = path.Readable() ? path.mailboxes.front().address : std::string();
        nullReturnPath_ = path.Readable() && envelope_.empty();
        if (nullReturnPath_) Mark("null return path");
        if (IsDaemonAddress(envelope_)) Mark("sender " + Shown(envelope_));
    } else if (HeaderMatches(field, kFrom)) {
        // Any of several authors may be a mail system's own address.
        AddressList authors = ParseAddressList(field.substr(kFrom.size()));
        for (const NamedAddress& author : authors.mailboxes)
            if (IsDaemonAddress(author.address)) Mark("sender " + Shown(author.address));
        if (from_.empty() && !authors.mailboxes.empty()) from_ = authors.mailboxes.front().address;
    } else if (HeaderMatches(field, kListId)) {
        std::string_view id = ListIdentifier(field.substr(kListId.size()));
        if (!own_.listId.empty() && EqualsNoCase(id, own_.listId))
            Mark("its own List-Id <" + Shown(id) + ">");
    } else if (HeaderMatches(field, kXLoop)) {
        // The list's mark is its address; a mark that is no address is compared as written.
        AddressList marked = ParseSingleMailbox(field.substr(kXLoop.size()));
        std::string mark = marked.Readable() ? marked.mailboxes.front().address
                                             : std::string(Trimmed(field.substr(kXLoop.size())));
        if (!own_.loopMark.empty() && EqualsNoCase(mark, own_.loopMark))
            Mark("X-Loop: " + Shown(mark));
    }
}

std::string AutomaticMailCheck::Sender() const {
    if (!envelope_.empty()) return envelope_;
    if (!from_.empty()) return from_;
    return nullReturnPath_ ? "<>" : std::string();
}

}  // namespace vorna
