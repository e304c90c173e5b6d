// RFC 2047 encoded words; see encoded_words.h. Only the charsets mail to a list really
// carries are known; a word in any other stays as it stands, which RFC 2047 allows.
#include "text/encoded_words.h"

#include <array>
#include <cstdint>

#include "platform/conversions.h"

namespace vorna {

namespace {

// Limits for what EncodeWords writes: a header line may hold 76 octets, and one encoded word at
// most 75.
constexpr size_t kLineOctets = 76;
constexpr size_t kWordOctets = 75;
constexpr std::string_view kWordStart = "=?UTF-8?";
constexpr size_t kWordOverhead = 12;  // "=?UTF-8?Q?" and "?="

// Windows-1252's 0x80-0x9F; 0 where it has no character (taken as the C1 control).
constexpr std::array<uint16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Only bytes 0x80-0x9F with a nonzero table entry change; every other byte keeps the same value as
// a code point, as in ISO-8859-1. For example, 0x81 stays U+0081.
uint32_t Windows1252(unsigned char c) {
    if (c >= 0x80 && c < 0xA0 && kWindows1252High[c - 0x80] != 0) return kWindows1252High[c - 0x80];
    return c;
}

// ISO-8859-15 differs from ISO-8859-1 in eight places.
uint32_t Latin9(unsigned char c) {
    // Every byte not listed keeps its ISO-8859-1 value as the code point.
    switch (c) {
        case 0xA4:
            return 0x20AC;
        case 0xA6:
            return 0x0160;
        case 0xA8:
            return 0x0161;
        case 0xB4:
            return 0x017D;
        case 0xB8:
            return 0x017E;
        case 0xBC:
            return 0x0152;
        case 0xBD:
            return 0x0153;
        case 0xBE:
            return 0x0178;
        default:
            return c;
    }
}

// Length of the valid UTF-8 sequence at pos, 0 when it is not one.
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
    // The lead byte sets the length and its payload bits; each continuation byte must be 10xxxxxx
    // and adds six bits. 0xC0, 0xC1 and 0xF5 and above are never lead bytes. A sequence cut short
    // by the end of the text gives 0. For example, "\xC3\xA9" gives (0x03 << 6) | 0x29 = 0xE9 and
    // length 2.
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) return 1;
    size_t length = 0;
    uint32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Empty text counts as UTF-8.
bool IsUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t length = Utf8SequenceLength(text, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    char upper = UpperAscii(c);
    if (upper >= 'A' && upper <= 'F') return upper - 'A' + 10;
    return -1;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// "_" stands for a blank, and "=" must be followed by two hexadecimal digits or the whole word is
// rejected. For example, "caf=C3=A9" gives "caf" followed by the bytes C3 A9. Any other character
// is taken as it stands.
std::optional<std::string> DecodeQ(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            if (i + 2 >= text.size()) return std::nullopt;
            int high = HexValue(text[i + 1]);
            int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> DecodeB(std::string_view text) {
    // Unlike DecodeBase64Text, a blank or any character outside the alphabet rejects the word
    // rather than ending the data, so a broken word is shown as it stands, not half decoded.
    std::string_view data = text.substr(0, text.find('='));  // padding ends the data
    for (char c : data)
        if (Base64Value(c) < 0) return std::nullopt;
    return DecodeBase64Text(data);
}

// The decoded bytes of a known charset as UTF-8; nothing for an unknown charset.
std::optional<std::string> ToUtf8(std::string_view charset, std::string_view bytes) {
    // The charset name is matched without regard to case. For UTF-8, valid sequences are copied
    // and each bad byte becomes one U+FFFD. Each 8-bit charset maps one byte to one code point.
    std::string name = ToLowerAscii(charset);
    std::string out;
    if (name == "utf-8" || name == "utf8") {
        for (size_t pos = 0; pos < bytes.size();) {
            size_t length = Utf8SequenceLength(bytes, pos);
            if (length == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
                ++pos;
            } else {
                out.append(bytes.substr(pos, length));
                pos += length;
            }
        }
        return out;
    }
    // The lambdas capture nothing, so they convert to this plain function pointer.
    uint32_t (*map)(unsigned char) = nullptr;
    if (name == "us-ascii" || name == "ascii") {
        map = [](unsigned char c) -> uint32_t { return c < 0x80 ? c : 0xFFFD; };
    } else if (name == "iso-8859-1" || name == "latin1" || name == "iso8859-1") {
        map = [](unsigned char c) -> uint32_t { return c; };
    } else if (name == "iso-8859-15" || name == "latin-9" || name == "iso8859-15") {
        map = Latin9;
    } else if (name == "windows-1252" || name == "cp1252") {
        map = Windows1252;
    } else {
        return std::nullopt;
    }
    for (char c : bytes) AppendUtf8(map(static_cast<unsigned char>(c)), out);
    return out;
}

// Q is for words that are mostly plain: the characters a phrase may carry as they are.
bool IsQPlain(unsigned char c) {
    // "=", "?", "_" and the blank are left out because they have a meaning inside Q text; AppendQ
    // writes them as "=XX" (the blank as "_").
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
}

// This must count exactly what AppendQ writes: one octet for a plain character or a blank ("_"),
// three for "=XX".
size_t QLength(std::string_view bytes) {
    size_t length = 0;
    for (char c : bytes) length += (IsQPlain(static_cast<unsigned char>(c)) || c == ' ') ? 1 : 3;
    return length;
}

void AppendQ(std::string_view bytes, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        if (IsQPlain(u)) {
            out += c;
        } else if (c == ' ') {
            out += '_';
        } else {
            out += '=';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
}

// Full three-byte groups give four characters. A tail of two bytes gives three characters and "=";
// a tail of one byte gives two characters and "==".
void AppendB(std::string_view bytes, std::string& out) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 0) return;
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
}

// The whole text as encoded words, each holding whole characters, folded so that the first
// line (starting at column) and every further one stay within 76 octets.
std::string EncodeWords(std::string_view raw, size_t column) {
    // Example: 10 bytes give a B length of 12 / 3 * 4 = 16, so Q is chosen while its length is at
    // most 24.
    std::string text = AsUtf8(raw);
    // Q keeps mostly Latin text legible; B is shorter for other scripts.
    size_t bLength = (text.size() + 2) / 3 * 4;
    bool useQ = QLength(text) <= bLength + bLength / 2;
    auto encodedLength = [useQ](std::string_view bytes) {
        return useQ ? QLength(bytes) : (bytes.size() + 2) / 3 * 4;
    };
    std::string out;
    // The first line's budget is what is left after the column and the overhead, when at least 12
    // payload octets fit. For example, column 9 gives 76 - 9 - 12 = 55. Otherwise a whole word's
    // payload is used: column 60 gives 75 - 12 = 63.
    size_t budget =
        (column + kWordOverhead + 12 <= kLineOctets ? kLineOctets - column : kWordOctets) -
        kWordOverhead;
    size_t start = 0;
    // Writes text[start, end) as one word, folding with CR LF and a blank before every word but
    // the first.
    auto flush = [&](size_t end) {
        if (!out.empty()) out += "\r\n ";
        out += kWordStart;
        out += useQ ? "Q?" : "B?";
        std::string_view bytes(text.data() + start, end - start);
        if (useQ) {
            AppendQ(bytes, out);
        } else {
            AppendB(bytes, out);
        }
        out += "?=";
        start = end;
        budget = kWordOctets - 1 - kWordOverhead;  // a folded line starts with a blank
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t length = Utf8SequenceLength(text, pos);
        if (length == 0) length = 1;  // cannot happen after AsUtf8; never loop for ever
        size_t next = pos + length;
        // The word is ended before the character that would take it past the budget, so no
        // character is split between words; each word must decode alone. pos > start keeps at
        // least one character in every word, even one whose encoding alone exceeds the budget.
        if (pos > start &&
            encodedLength(std::string_view(text).substr(start, next - start)) > budget)
            flush(pos);
        pos = next;
    }
    // An empty text still gives one empty word.
    if (pos > start || out.empty()) flush(pos);
    return out;
}

// Bytes 0x80 and above fail either way: they are negative when char is signed and above 0x7E when
// it is unsigned.
bool IsPrintableAscii(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// The atom characters of RFC 5322.
bool IsAtomChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Words of atoms with single blanks between them, and nothing a reader could take for an
// encoded word.
bool IsPlainPhrase(std::string_view text) {
    // A blank at either end or two blanks together would not read back the same unless quoted, so
    // such names go to the quoting path.
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
    if (text.find("=?") != std::string_view::npos || text.find("  ") != std::string_view::npos)
        return false;
    for (char c : text)
        if (c != ' ' && !IsAtomChar(c)) return false;
    return true;
}

}  // namespace

// For example, 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC. Surrogates and values past U+10FFFF
// are written as U+FFFD.
void AppendUtf8(uint32_t code, std::string& out) {
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Trailing blanks go first, so an "=" followed by blanks still counts as a soft break. For
// example, "a=3Db=  " gives "a=b" with softBreak true; "=ZZ" stays as it is.
std::string DecodeQuotedPrintableLine(std::string_view line, bool& softBreak) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    softBreak = !line.empty() && line.back() == '=';
    if (softBreak) line.remove_suffix(1);
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '=') {
            int high = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
            int low = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

// bits gathers six bits per character, and count is how many of them are not yet written; each
// time eight are ready, one byte goes out. For example, "QQ==": Q is 16, then bits = 1040 and
// count = 12, so the byte written is (1040 >> 4) & 0xFF = 65 and count becomes 4; "=" then stops
// the loop. Older bits may shift out of the 32, but only the low count bits are ever read.
std::string DecodeBase64Text(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        int value = Base64Value(c);
        if (value < 0) break;  // padding or a stray character ends the data
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// 8 octets is the shortest form: "=?", a one-letter charset, "?", the encoding, "?", empty text
// and "?=". For example, "=?ISO-8859-1?Q?caf=E9?=" gives charset "ISO-8859-1", Q and "caf=E9",
// which becomes "café" in UTF-8.
std::optional<std::string> DecodeEncodedWord(std::string_view word) {
    if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=")
        return std::nullopt;
    std::string_view inner = word.substr(2, word.size() - 4);
    size_t first = inner.find('?');
    // The charset must not be empty, and a single encoding letter must sit between the second and
    // third "?".
    if (first == std::string_view::npos || first == 0 || first + 2 >= inner.size() ||
        inner[first + 2] != '?')
        return std::nullopt;
    std::string_view charset = inner.substr(0, first);
    charset = charset.substr(0, charset.find('*'));  // RFC 2231 language tag
    char encoding = UpperAscii(inner[first + 1]);
    std::string_view text = inner.substr(first + 3);
    // A further "?" means the text is not one encoded word.
    if (text.find('?') != std::string_view::npos) return std::nullopt;
    std::optional<std::string> bytes;
    if (encoding == 'Q') {
        bytes = DecodeQ(text);
    } else if (encoding == 'B') {
        bytes = DecodeB(text);
    }
    if (!bytes) return std::nullopt;
    std::optional<std::string> decoded = ToUtf8(charset, *bytes);
    if (!decoded) return std::nullopt;
    for (char& c : *decoded)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return decoded;
}

// Mixed text keeps its valid UTF-8 sequences, and only each byte that starts none is read as
// Windows-1252. For example, "\xE9t\xE9" becomes C3 A9, 't', C3 A9.
std::string AsUtf8(std::string_view text) {
    if (IsUtf8(text)) return std::string(text);
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        size_t length = Utf8SequenceLength(text, pos);
        if (length == 0) {
            AppendUtf8(Windows1252(static_cast<unsigned char>(text[pos])), out);
            ++pos;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

// The checks run in order: non-ASCII is encoded, a plain phrase is kept, text holding "=?" is
// encoded, and anything else is quoted. For example, Smith, John has a comma, which is no atom
// character, so it comes back as "Smith, John" in quotes. A backslash goes before each '"' and
// '\'.
std::string DisplayNameForHeader(std::string_view name, size_t column) {
    if (name.empty()) return {};
    if (!IsPrintableAscii(name)) return EncodeWords(name, column);
    if (IsPlainPhrase(name)) return std::string(name);
    // Quoted text that looks like an encoded word would be read back decoded.
    if (name.find("=?") != std::string_view::npos) return EncodeWords(name, column);
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Tabs count as plain, so a subject holding only printable ASCII and tabs is returned unchanged.
std::string SubjectForHeader(std::string_view subject, size_t column) {
    bool plain = true;
    for (char c : subject) plain = plain && ((c >= 0x20 && c <= 0x7E) || c == '\t');
    if (plain) return std::string(subject);
    return EncodeWords(subject, column);
}

}  // namespace vorna
