/*
 * Turns text into HTML fragments and whole pages, masks mail addresses, formats UTC times and
 * supplies the style sheet. EscapeHtml is the one escaping step the pages use. RenderPage calls it
 * on the title, root and crumbs but inserts content as given, so callers escape their own parts.
 * AddSafetyFields and ErrorPage give pages the same response headers and layout. Times are split
 * into calendar fields by arithmetic alone, so the output does not depend on the process's time
 * zone.
 */
#include "web/html.h"

#include <cstdint>

#include "web/request_target.h"

namespace vorna {

namespace {

// Appended once for each byte that does not begin a complete, valid UTF-8 sequence.
const char* const kReplacement = "\xEF\xBF\xBD";

// The length of the whole UTF-8 sequence starting at i, or 0 when it is none.
size_t SequenceLength(std::string_view text, size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte fixes the candidate length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and
    // 11110xxx 4. A continuation byte or 11111xxx gives 0, and any sequence IsValidUtf8 rejects
    // also gives 0.
    size_t length = c < 0x80             ? 1
                    : (c & 0xe0) == 0xc0 ? 2
                    : (c & 0xf0) == 0xe0 ? 3
                    : (c & 0xf8) == 0xf0 ? 4
                                         : 0;
    // A sequence that would run past the end, such as a lone 0xC3 as the last byte, gives 0.
    if (length == 0 || i + length > text.size()) return 0;
    return IsValidUtf8(text.substr(i, length)) ? length : 0;
}

// Characters that may extend an address on either side of '@'; a space, comma or angle bracket
// ends it.
bool IsAddressCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == '%';
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            size_t length = SequenceLength(text, i);
            // After a bad byte only one byte is skipped, so each stray continuation byte that
            // follows is replaced on its own.
            if (length == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\t':
            case '\n':
                out += c;
                break;
            default:
                if (u >= 0x20 && u != 0x7f) out += c;
        }
    }
    return out;
}

std::string MaskAddress(std::string_view address) {
    // Keeps the first character and everything from the last '@' on, so a local part "bob" becomes
    // "b…" before the domain. Text without '@', or starting with it, becomes "…" alone.
    size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0) return "…";
    std::string masked(address.substr(0, 1));
    masked += "…";
    masked += address.substr(at);
    return masked;
}

std::string MaskAddressesInText(std::string_view text) {
    std::string out;
    size_t copied = 0;
    for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        size_t start = at;
        while (start > copied && IsAddressCharacter(text[start - 1])) --start;
        size_t end = at + 1;
        bool dot = false;
        while (end < text.size() && IsAddressCharacter(text[end])) {
            if (text[end] == '.') dot = true;
            ++end;
        }
        if (start == at || end == at + 1 || !dot) continue;
        out.append(text.substr(copied, start - copied));
        out += MaskAddress(text.substr(start, end - start));
        copied = end;
        at = end - 1;
    }
    out.append(text.substr(copied));
    return out;
}

std::string RenderPage(std::string_view root, std::string_view title,
                       const std::vector<Crumb>& trail, std::string_view content) {
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + EscapeHtml(title) + "</title>\n";
    page += "<link rel=\"stylesheet\" href=\"" + EscapeHtml(root) + "/style.css\">\n";
    page += "</head>\n<body>\n<nav class=\"trail\">";
    // A crumb with an empty href is the current page and is shown without a link.
    for (size_t i = 0; i < trail.size(); ++i) {
        if (i > 0) page += " › ";
        if (trail[i].href.empty())
            page += "<span>" + EscapeHtml(trail[i].label) + "</span>";
        else
            page += "<a href=\"" + EscapeHtml(trail[i].href) + "\">" + EscapeHtml(trail[i].label) +
                    "</a>";
    }
    page += "</nav>\n<main>\n<h1>" + EscapeHtml(title) + "</h1>\n";
    page += content;
    page += "</main>\n</body>\n</html>\n";
    return page;
}

void AddSafetyFields(HttpResponse& response) {
    // Appends rather than replaces, so a caller may add another field of the same name afterwards,
    // as PartDownload does with its sandbox policy.
    response.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
        "base-uri 'none'; frame-ancestors 'none'");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("X-Frame-Options", "DENY");
}

HttpResponse ErrorPage(std::string_view root, int status, std::string_view message) {
    HttpResponse response;
    response.status = status;
    response.body =
        RenderPage(root, status == 404 ? "Not found" : "Refused",
                   {{"Lists", std::string(root) + "/"}}, "<p>" + EscapeHtml(message) + "</p>\n");
    AddSafetyFields(response);
    return response;
}

namespace {

struct UtcParts {
    int64_t year, month, day, hour, minute, second;
};

// Days since 1970 into a civil date (proleptic Gregorian), without the C library's zone.
UtcParts SplitUtc(int64_t seconds) {
    // Division truncates toward zero, so a negative time needs the correction below. For example,
    // -1 gives days 0 and rest -1, which become day -1 and rest 86399, that is 1969-12-31
    // 23:59:59.
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // From here the days are counted in 400-year eras of 146097 days, with each year starting in
    // March so that a leap day falls at a year's end. The month and year lines below map these
    // March-based values back to the calendar.
    days += 719468;
    // Floors the division for negative days, so the era is never one too high.
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t dayOfEra = days - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t mp = (5 * dayOfYear + 2) / 153;
    int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // mp 0 is March and mp 11 is February, so January and February belong to the next calendar
    // year.
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, rest / 3600, rest / 60 % 60, rest % 60};
}

std::string TwoDigits(int64_t value) {
    // Pads a value below 10 to two digits; each field passed in is below 100.
    return (value < 10 ? "0" : "") + std::to_string(value);
}

}  // namespace

std::string DateText(int64_t seconds) {
    UtcParts p = SplitUtc(seconds);
    return std::to_string(p.year) + "-" + TwoDigits(p.month) + "-" + TwoDigits(p.day) + " " +
           TwoDigits(p.hour) + ":" + TwoDigits(p.minute) + " UTC";
}

std::string Rfc3339(int64_t seconds) {
    UtcParts p = SplitUtc(seconds);
    return std::to_string(p.year) + "-" + TwoDigits(p.month) + "-" + TwoDigits(p.day) + "T" +
           TwoDigits(p.hour) + ":" + TwoDigits(p.minute) + ":" + TwoDigits(p.second) + "Z";
}

std::string_view StyleSheet() {
    return R"(body { font-family: sans-serif; max-width: 60rem; margin: 1rem auto; padding: 0 1rem;
  color: #222; background: #fff; line-height: 1.4; }
nav.trail { font-size: 0.9rem; margin-bottom: 1rem; }
a { color: #0645ad; }
table { border-collapse: collapse; width: 100%; }
td, th { text-align: left; padding: 0.2rem 0.5rem; border-bottom: 1px solid #ddd; vertical-align: top; }
pre.body { white-space: pre-wrap; word-wrap: break-word; background: #f8f8f8; padding: 0.5rem;
  border: 1px solid #eee; }
dl.headers dt { font-weight: bold; float: left; clear: left; width: 7rem; }
dl.headers dd { margin-left: 8rem; }
ul.thread { list-style: none; padding-left: 0; }
ul.thread li.d1 { padding-left: 1.5rem; } ul.thread li.d2 { padding-left: 3rem; }
ul.thread li.d3 { padding-left: 4.5rem; } ul.thread li.d4 { padding-left: 6rem; }
ul.thread li.d5 { padding-left: 7.5rem; }
.muted { color: #666; font-size: 0.9rem; }
form.search input[type=search] { width: 20rem; }
button { font-size: 1rem; padding: 0.4rem 1rem; }
)";
}

}  // namespace vorna
