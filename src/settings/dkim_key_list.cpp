// The DKIM key list; see dkim_key_list.h.
#include "settings/dkim_key_list.h"

#include "platform/conversions.h"

namespace vorna {

namespace {

// Splits on runs of spaces and tabs and drops empty pieces, so " a\t b " gives "a" and "b"; any
// other character, ';' included, stays inside a word.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        size_t start = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
        if (pos > start) words.push_back(text.substr(start, pos - start));
    }
    return words;
}

}  // namespace

// The loop runs one index past the end so that the last label is closed like the others. A closed
// label must hold 1 to 63 characters and must not end with a hyphen, and the check below refuses a
// leading hyphen. "a-.b", ".a", "a..b" and "s_1" all fail.
bool IsDkimName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63 || name[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        char c = name[i];
        bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && !(c == '-' && label > 0)) return false;
        ++label;
    }
    return true;
}

// Loops while pos <= size so that a last piece with no ';' after it is still read, and blank
// pieces from ";;" or a trailing ";" are skipped. For "Example.com S1 k.pem; b.org" the first
// entry becomes {example.com, s1, k.pem}. Then " b.org", with its blank, goes to *bad, and the
// result is false.
bool ParseDkimKeyList(std::string_view text, std::vector<DkimKeyEntry>& entries, std::string* bad) {
    entries.clear();
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(pos, end - pos);
        std::vector<std::string_view> words = Words(piece);
        if (!words.empty()) {
            if (words.size() != 3 || !IsDkimName(words[0]) || !IsDkimName(words[1])) {
                if (bad != nullptr) *bad = std::string(piece);
                return false;
            }
            entries.push_back(
                {ToLowerAscii(words[0]), ToLowerAscii(words[1]), std::string(words[2])});
        }
        pos = end + 1;
    }
    return true;
}

std::string DkimKeyListText(const std::vector<DkimKeyEntry>& entries) {
    std::string text;
    for (const DkimKeyEntry& e : entries) {
        if (!text.empty()) text += "; ";
        text += e.domain + " " + e.selector + " " + e.keyFile;
    }
    return text;
}

std::vector<DkimKeyEntry> DkimKeysOf(const std::vector<DkimKeyEntry>& entries,
                                     std::string_view domain) {
    // Only the argument is lowered, and entries match it exactly. They must already hold
    // lower-case domains, as ParseDkimKeyList leaves them, and a parent or sub-domain never
    // matches.
    std::string wanted = ToLowerAscii(domain);
    std::vector<DkimKeyEntry> found;
    for (const DkimKeyEntry& e : entries)
        if (e.domain == wanted) found.push_back(e);
    return found;
}

}  // namespace vorna
