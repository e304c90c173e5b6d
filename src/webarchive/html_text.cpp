// HTML parts as plain text for the pages and the index. The pages escape whatever comes
// out; this only has to lose the markup and keep the words readable.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/encoded_words.h"
#include "webarchive/message_reader.h"

namespace vorna {

namespace {

struct NamedEntity {
    const char* name;
    uint32_t code;
};

// The entities mail clients write; others stay as written.
constexpr NamedEntity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
    {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"bull", 0x2022},  {"middot", 0xB7},
    {"euro", 0x20AC},  {"pound", 0xA3},   {"yen", 0xA5},     {"cent", 0xA2},    {"sect", 0xA7},
    {"deg", 0xB0},     {"plusmn", 0xB1},  {"times", 0xD7},   {"divide", 0xF7},  {"para", 0xB6},
    {"shy", 0xAD},     {"auml", 0xE4},    {"ouml", 0xF6},    {"uuml", 0xFC},    {"Auml", 0xC4},
    {"Ouml", 0xD6},    {"Uuml", 0xDC},    {"szlig", 0xDF},   {"eacute", 0xE9},  {"egrave", 0xE8},
    {"Eacute", 0xC9},  {"agrave", 0xE0},  {"aacute", 0xE1},  {"ccedil", 0xE7},  {"ntilde", 0xF1},
    {"oslash", 0xF8},  {"aring", 0xE5},   {"aelig", 0xE6},   {"iexcl", 0xA1},   {"iquest", 0xBF},
    {"zwnj", 0x200C},  {"zwj", 0x200D},
};

// NUL, surrogates and what lies beyond Unicode become U+FFFD.
void AppendCode(std::string& out, uint32_t code) {
    AppendUtf8(code == 0 ? 0xFFFD : code, out);
}

bool EqualsLower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// At html[at] == '&': appends the character and returns the length used, or 0 when it is
// no entity known here.
size_t DecodeEntity(std::string_view html, size_t at, std::string& out) {
    // Looked for nearby only: a text of many "&" costs no more than one of few.
    size_t end = html.substr(at, 14).find(';');
    if (end == std::string_view::npos) return 0;
    end += at;
    std::string_view body = html.substr(at + 1, end - at - 1);
    if (body.empty()) return 0;
    if (body[0] == '#') {
        bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
        std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) return 0;
        uint32_t code = 0;
        for (char c : digits) {
            int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c))
                            ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                            : -1;
            if (value < 0) return 0;
            code = code * (hex ? 16 : 10) + static_cast<uint32_t>(value);
            if (code > 0x10FFFF) code = 0x110000;  // stays out of range, no overflow
        }
        // Windows-1252's range in numeric references, as browsers read them.
        if (code == 0x80) code = 0x20AC;
        AppendCode(out, code);
        return end - at + 1;
    }
    for (const NamedEntity& entity : kEntities) {
        if (body == entity.name) {
            AppendCode(out, entity.code == 0xA0 ? ' ' : entity.code);
            return end - at + 1;
        }
    }
    return 0;
}

// The tag's name in lower case, from just after "<" (or "</").
std::string TagName(std::string_view html, size_t at) {
    std::string name;
    while (at < html.size() && name.size() < 16 &&
           (std::isalnum(static_cast<unsigned char>(html[at])) != 0))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[at++])));
    return name;
}

bool IsBlockTag(const std::string& name) {
    static constexpr const char* kBlocks[] = {
        "p",  "br", "div", "li",    "tr", "h1",  "h2",         "h3", "h4", "h5",
        "h6", "ul", "ol",  "table", "hr", "pre", "blockquote", "dt", "dd", "title"};
    return std::any_of(std::begin(kBlocks), std::end(kBlocks),
                       [&](const char* block) { return name == block; });
}

// Lines without trailing blanks, runs of blank lines as one, blanks inside a line as one.
std::string Tidy(const std::string& text) {
    std::string out;
    int newlines = 0;
    bool space = false;
    for (char c : text) {
        if (c == '\n') {
            space = false;
            if (++newlines <= 2 && !out.empty()) out += '\n';
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            space = !out.empty() && newlines == 0;
        } else {
            if (space) out += ' ';
            space = false;
            newlines = 0;
            out += c;
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

std::string HtmlToText(std::string_view html) {
    std::string text;
    text.reserve(html.size());
    size_t at = 0;
    while (at < html.size()) {
        char c = html[at];
        if (c == '&') {
            size_t used = DecodeEntity(html, at, text);
            if (used == 0) {
                text += '&';
                ++at;
            } else {
                at += used;
            }
            continue;
        }
        if (c != '<') {
            text += (c == '\n' || c == '\r') ? ' ' : c;
            ++at;
            continue;
        }
        if (html.compare(at, 4, "<!--") == 0) {
            size_t end = html.find("-->", at + 4);
            at = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        bool closing = at + 1 < html.size() && html[at + 1] == '/';
        std::string name = TagName(html, at + (closing ? 2 : 1));
        if (name.empty() && !closing && html.compare(at, 2, "<!") != 0 &&
            html.compare(at, 2, "<?") != 0) {
            text += '<';  // a "<" that opens no tag is text
            ++at;
            continue;
        }
        // The tag's end: the first ">" outside a quoted attribute value.
        char quote = 0;
        size_t end = at + 1;
        for (; end < html.size(); ++end) {
            if (quote != 0) {
                if (html[end] == quote) quote = 0;
            } else if (html[end] == '"' || html[end] == '\'') {
                quote = html[end];
            } else if (html[end] == '>') {
                break;
            }
        }
        at = end < html.size() ? end + 1 : html.size();
        if (!closing && (name == "script" || name == "style")) {
            // Their contents are no text: skipped to the closing tag (or to the end).
            std::string close = "</" + name;
            size_t found = at;
            while ((found = html.find("</", found)) != std::string_view::npos &&
                   !EqualsLower(html.substr(found, close.size()), close))
                found += 2;
            if (found == std::string_view::npos) break;
            size_t closeEnd = html.find('>', found);
            at = closeEnd == std::string_view::npos ? html.size() : closeEnd + 1;
            continue;
        }
        if (IsBlockTag(name)) text += '\n';
    }
    return Tidy(text);
}

}  // namespace vorna
