/*
 * Takes a raw request target apart into decoded path segments and query pairs, refusing anything
 * doubtful rather than repairing it. Decode percent-decodes one piece at a time. Every check (dot
 * segments, slashes, control characters, UTF-8) runs on the decoded text, so an escape cannot
 * carry a forbidden byte past the checks. ParseFormText serves both the query and form bodies, and
 * EscapeUrlComponent goes the other way, for building links.
 */
#include "web/request_target.h"

#include <cstdint>

namespace vorna {

namespace {

// A hex digit's value in either case, or -1 for any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; with plusIsBlank a "+" is a blank (forms and queries only).
bool Decode(std::string_view text, bool plusIsBlank, std::string& out) {
    // A '%' needs two hex digits after it; a truncated or non-hex escape fails the whole text.
    // Decoded bytes may be anything, NUL and '/' included, so callers check the result.
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            int high = HexValue(text[i + 1]);
            int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

// Any byte below 0x20, tab included, or DEL (0x7f) counts as control; bytes from 0x80 up do not.
bool HasControl(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace

// Reads each multi-byte sequence from its lead byte and checks that every following byte is a
// continuation byte. It then refuses the decoded value when it is over-long, above 0x10FFFF or a
// surrogate.
bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xe0) == 0xc0) {
            length = 2;
            point = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            point = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3f);
        }
        // kSmallest is indexed by sequence length. C0 80 decodes to 0, below 0x80, so it is
        // refused as over-long; ED A0 80 gives 0xD800, a surrogate, and is refused too.
        static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

bool ParseFormText(std::string_view text, std::vector<std::pair<std::string, std::string>>& pairs) {
    pairs.clear();
    // Empty pairs, as in "a=1&&b=2", are skipped, and a pair with no '=' gets an empty value.
    // Pairs keep their order and duplicates are all kept. On failure, the pairs read so far stay
    // in the vector.
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        size_t equals = pair.find('=');
        std::string name;
        std::string value;
        if (!Decode(pair.substr(0, equals), true, name)) return false;
        if (equals != std::string_view::npos && !Decode(pair.substr(equals + 1), true, value))
            return false;
        if (!IsValidUtf8(name) || !IsValidUtf8(value) || HasControl(name) || HasControl(value))
            return false;
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

// The first match wins, compared exactly and case-sensitively.
std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& pairs,
                    std::string_view name) {
    for (const auto& [key, value] : pairs)
        if (key == name) return value;
    return {};
}

bool ParseRequestTarget(std::string_view target, RequestTarget& out, std::string& problem) {
    out = RequestTarget();
    // The length is checked on the raw target, before any decoding.
    if (target.size() > kLongestTarget) {
        problem = "the address is too long";
        return false;
    }
    if (target.empty() || target.front() != '/') {
        problem = "the address does not start with \"/\"";
        return false;
    }
    // The target splits at the first '?', and the query is read before the path is checked, so a
    // bad query fails even with a valid path. The fragment check below looks only at the path
    // part.
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    if (question != std::string_view::npos &&
        !ParseFormText(target.substr(question + 1), out.query)) {
        problem = "the query cannot be read";
        return false;
    }
    if (path.find('#') != std::string_view::npos) {
        problem = "the address holds a fragment";
        return false;
    }
    // "/lists/a/" sets trailingSlash; "/" alone does not.
    out.trailingSlash = path.size() > 1 && path.back() == '/';
    size_t start = 1;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        std::string_view raw = path.substr(start, slash - start);
        start = slash == std::string_view::npos ? path.size() : slash + 1;
        // An empty segment at the end, from a trailing slash, ends the loop. One in the middle, as
        // in "/lists//a", is refused.
        if (raw.empty()) {
            if (slash == std::string_view::npos) break;
            problem = "the address holds an empty segment";
            return false;
        }
        std::string segment;
        if (!Decode(raw, false, segment)) {
            problem = "the address holds a bad escape";
            return false;
        }
        // These checks run on the decoded segment: "%2e%2e" is refused as "..", and "a%2Fb" is
        // refused for its slash.
        if (segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
            segment.find('\\') != std::string::npos || HasControl(segment) ||
            !IsValidUtf8(segment)) {
            problem = "the address names no page";
            return false;
        }
        out.segments.push_back(std::move(segment));
    }
    return true;
}

// Escapes byte by byte in uppercase hex, keeping only ASCII letters, digits and "-._~". For UTF-8
// text, "a b/ä" gives "a%20b%2F%C3%A4".
std::string EscapeUrlComponent(std::string_view text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        bool unreserved = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                          (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

}  // namespace vorna
