// Command message parsing; see command_parser.h.
#include "commands/command_parser.h"

#include <algorithm>
#include <array>
#include <optional>

#include "commands/command_settings.h"
#include "platform/conversions.h"
#include "text/address_parser.h"
#include "text/automatic_mail.h"
#include "text/header_scanner.h"

namespace vorna {

namespace {

constexpr std::array<std::string_view, 15> kKeywords = {
    "APPROVE", "CONFIRM", "DISCARD",   "END",         "GET",     "HELP",  "INDEX", "LANG",
    "LISTS",   "REJECT",  "SUBSCRIBE", "UNSUBSCRIBE", "VERSION", "WHICH", "WHO"};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The value of a field after its name and colon, cut at the first ";" and trimmed.
std::string FirstValue(std::string_view field, size_t nameLength) {
    std::string_view value = field.substr(nameLength);
    value = value.substr(0, value.find(';'));
    return std::string(TrimBlanks(value));
}

// The raw address fields a requester is taken from, the first of each (the first
// Return-Path was written by the mail server, later ones by the sender).
struct RequesterFields {
    std::optional<std::string> returnPath;
    std::optional<std::string> replyTo;
    std::optional<std::string> from;  // the last From, as before
    std::optional<std::string> sender;
};

void TakeField(std::string_view field, CommandHeader& h, RequesterFields& r) {
    auto keep = [field](std::optional<std::string>& slot, size_t nameLength) {
        if (!slot) slot = std::string(field.substr(nameLength));
    };
    if (HeaderMatches(field, "Content-type:")) {
        h.contentType = FirstValue(field, 13);
        h.boundary.clear();
        if (HeaderMatches(h.contentType, "multipart")) {
            if (auto value = FindBoundaryInLine(field.substr(13))) h.boundary = "--" + *value;
        }
    } else if (HeaderMatches(field, "Subject:")) {
        h.subject = std::string(TrimBlanks(field.substr(8)));
    } else if (HeaderMatches(field, "Return-Path:")) {
        keep(r.returnPath, 12);
    } else if (HeaderMatches(field, "Reply-To:")) {
        keep(r.replyTo, 9);
    } else if (HeaderMatches(field, "From:")) {
        r.from = std::string(field.substr(5));
    } else if (HeaderMatches(field, "Sender:")) {
        keep(r.sender, 7);
    }
}

// Return-Path, else Reply-To's first mailbox, else From's author; a field that cannot be
// read leaves no requester and says why.
void TakeRequester(const RequesterFields& r, CommandHeader& h) {
    AddressList found;
    const char* name = "Return-Path";
    if (r.returnPath) {
        found = ParseReturnPath(*r.returnPath);
    } else {
        // A Reply-To that names nobody ("undisclosed:;") leaves the choice to From.
        bool replyTo = false;
        if (r.replyTo) {
            found = ParseAddressList(*r.replyTo);
            replyTo = !found.Readable() || !found.mailboxes.empty();
        }
        if (replyTo) {
            name = "Reply-To";
        } else if (r.from) {
            name = "From";
            found = AuthorOf(*r.from, r.sender ? &*r.sender : nullptr);
        } else {
            return;
        }
    }
    if (!found.Readable()) {
        h.requesterProblem =
            std::string("the ") + name + " header cannot be read (" + found.failure + ")";
        return;
    }
    if (!found.mailboxes.empty()) h.requester = found.mailboxes.front().address;
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view FirstWord(std::string_view text) {
    return text.substr(0, text.find(' '));
}

std::string_view AfterFirstWord(std::string_view text) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return {};
    text.remove_prefix(blank + 1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

CommandCode MatchKeyword(std::string& line) {
    size_t start = 0;
    while (start < line.size() && line[start] == ' ') ++start;
    std::string_view rest = std::string_view(line).substr(start);
    for (size_t code = 0; code < kKeywords.size(); ++code) {
        std::string_view keyword = kKeywords[code];
        if (rest.size() < keyword.size()) continue;
        bool same = true;
        for (size_t i = 0; i < keyword.size() && same; ++i)
            same = UpperAscii(rest[i]) == keyword[i];
        if (!same) continue;
        // The first keyword that matches decides; attached letters make it no command.
        if (rest.size() > keyword.size() && rest[keyword.size()] != ' ') return CommandCode::kNone;
        size_t after = start + keyword.size();
        while (after < line.size() && line[after] == ' ') ++after;
        line.erase(0, after);
        return static_cast<CommandCode>(code);
    }
    return CommandCode::kNone;
}

std::string StripReplyPrefix(std::string_view subject) {
    subject = TrimBlanks(subject);
    if (HeaderMatches(subject, "Re:")) subject = TrimBlanks(subject.substr(3));
    return std::string(subject);
}

CommandHeader ReadCommandHeader(MessageReader& reader) {
    CommandHeader h;
    RequesterFields requester;
    HeaderScanner scanner(reader.Lines());
    HeaderField field;
    AutomaticMailCheck automatic;
    while (scanner.Next(field)) {
        std::string unfolded = field.Unfolded();
        unfolded.resize(std::min(unfolded.size(), kCommandHeaderFieldLimit));
        TakeField(unfolded, h, requester);
        automatic.Take(unfolded);
    }
    TakeRequester(requester, h);
    h.automatic = automatic.Reason();
    // A reply would go to the requester, whichever header named it.
    if (h.automatic.empty() && IsDaemonAddress(h.requester)) h.automatic = "sender " + h.requester;
    if (scanner.EndedAtBodyLine()) h.firstBodyLine = scanner.TakeBodyLine();
    return h;
}

}  // namespace vorna
