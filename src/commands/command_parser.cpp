// Command message parsing; see command_parser.h.
#include "commands/command_parser.h"

#include <algorithm>
#include <array>

#include "commands/command_settings.h"
#include "platform/conversions.h"
#include "text/automatic_mail.h"
#include "text/header_scanner.h"

namespace vorna {

namespace {

constexpr std::array<std::string_view, 12> kKeywords = {
    "CONFIRM", "END",       "GET",         "HELP",    "INDEX", "LANG",
    "LISTS",   "SUBSCRIBE", "UNSUBSCRIBE", "VERSION", "WHICH", "WHO"};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The value of a field after its name and colon, cut at the first ";" and trimmed.
std::string FirstValue(std::string_view field, size_t nameLength) {
    std::string_view value = field.substr(nameLength);
    value = value.substr(0, value.find(';'));
    return std::string(TrimBlanks(value));
}

void TakeField(std::string_view field, CommandHeader& h, bool& locked, bool& returnPathSeen) {
    if (HeaderMatches(field, "Content-type:")) {
        h.contentType = FirstValue(field, 13);
        h.boundary.clear();
        if (HeaderMatches(h.contentType, "multipart")) {
            if (auto value = FindBoundaryInLine(field.substr(13))) h.boundary = "--" + *value;
        }
    } else if (HeaderMatches(field, "Subject:")) {
        h.subject = std::string(TrimBlanks(field.substr(8)));
    } else if (HeaderMatches(field, "Return-Path:")) {
        if (returnPathSeen) return;
        returnPathSeen = true;
        h.requester = ExtractAddress(field, 12).address;
        locked = true;
    } else if (HeaderMatches(field, "Reply-To:")) {
        if (locked) return;
        h.requester = ExtractAddress(field, 9).address;
        locked = true;
    } else if (HeaderMatches(field, "From:")) {
        if (!locked) h.requester = ExtractAddress(field, 5).address;
    }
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
    bool locked = false;
    bool returnPathSeen = false;
    HeaderScanner scanner(reader.Lines());
    HeaderField field;
    AutomaticMailCheck automatic;
    while (scanner.Next(field)) {
        std::string unfolded = field.Unfolded();
        unfolded.resize(std::min(unfolded.size(), kCommandHeaderFieldLimit));
        TakeField(unfolded, h, locked, returnPathSeen);
        automatic.Take(unfolded);
    }
    h.automatic = automatic.Reason();
    // A reply would go to the requester, whichever header named it.
    if (h.automatic.empty() && IsDaemonAddress(h.requester)) h.automatic = "sender " + h.requester;
    if (scanner.EndedAtBodyLine()) h.firstBodyLine = scanner.TakeBodyLine();
    return h;
}

}  // namespace vorna
