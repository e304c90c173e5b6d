// Enhanced status codes in SMTP replies; see smtp_reply_status.h.
#include "text/smtp_reply_status.h"

namespace vorna {

namespace {

// Reply codes are plain ASCII, so only '0' to '9' count; this avoids the locale rules of
// std::isdigit.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsWordCharacter(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

// Digits from pos, at most limit; how many.
size_t Digits(std::string_view text, size_t pos, size_t limit) {
    size_t n = 0;
    while (pos + n < text.size() && n < limit && IsDigit(text[pos + n])) ++n;
    return n;
}

}  // namespace

std::string EnhancedStatusOfReply(std::string_view reply) {
    // i + 4 < size leaves room for the shortest code, such as "5.1.1". In "550 5.1.1 <x>", the
    // scan stops at i = 4 with a subject of one digit and a detail of one digit. The character
    // after the code, at index 9, is a blank, so the result is "5.1.1".
    for (size_t i = 0; i + 4 < reply.size(); ++i) {
        char c = reply[i];
        if ((c != '2' && c != '4' && c != '5') || reply[i + 1] != '.') continue;
        if (i > 0 && IsWordCharacter(reply[i - 1])) continue;
        size_t subject = Digits(reply, i + 2, 3);
        size_t dot = i + 2 + subject;
        if (subject == 0 || dot >= reply.size() || reply[dot] != '.') continue;
        size_t detail = Digits(reply, dot + 1, 3);
        size_t end = dot + 1 + detail;
        if (detail == 0 || (end < reply.size() && IsWordCharacter(reply[end]))) continue;
        return std::string(reply.substr(i, end - i));
    }
    // If no code is found, a 4xx or 5xx reply still gives its class. A 2xx reply without a code
    // gives empty.
    if (reply.size() >= 3 && (reply[0] == '4' || reply[0] == '5') && IsDigit(reply[1]) &&
        IsDigit(reply[2]))
        return std::string(1, reply[0]) + ".0.0";
    return {};
}

}  // namespace vorna
