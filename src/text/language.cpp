// Language files: loading (each file once, however many users), the sorted message
// tree, and the two expansions, which differ on purpose: a buffer gets the first
// occurrence of each escape replaced, a file every occurrence in one pass.
#include "text/language.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/conversions.h"
#include "platform/files.h"
#include "platform/line_reader.h"

namespace vorna {

namespace {

constexpr char kCtrlZ = kEndOfTextMark;

struct MessageNode {
    std::string text;
    // Sorted by name in byte order; std::less<> lets a string_view look a name up.
    std::map<std::string, MessageNode, std::less<>> children;
};

// Splits off the first component of a key: "Commands.reply.Subject" gives "Commands"
// and leaves "reply.Subject"; a key ending in a dot ends there.
std::string_view NextComponent(std::string_view& rest, bool& last) {
    size_t dot = rest.find('.');
    std::string_view component = rest.substr(0, dot);
    if (dot == std::string_view::npos) {
        rest = {};
        last = true;
    } else {
        rest.remove_prefix(dot + 1);
        last = rest.empty();
    }
    return component.substr(0, kMessageKeyComponentLimit);
}

MessageNode& FindOrCreate(MessageNode& root, std::string_view key) {
    MessageNode* level = &root;
    bool last = false;
    while (!last) {
        std::string_view component = NextComponent(key, last);
        auto found = level->children.find(component);
        if (found == level->children.end())
            found = level->children.emplace(std::string(component), MessageNode{}).first;
        level = &found->second;
    }
    return *level;
}

const MessageNode* Find(const MessageNode& root, std::string_view key) {
    const MessageNode* level = &root;
    bool last = false;
    while (!last) {
        std::string_view component = NextComponent(key, last);
        auto found = level->children.find(component);
        if (found == level->children.end()) return nullptr;
        level = &found->second;
    }
    return level;
}

// Lines as the file layer's line reader gives them: ended by LF, every CR dropped, cut
// at 1024 characters, and Ctrl-Z for ever once the content is used up.
class LineSource {
  public:
    explicit LineSource(std::string_view content) : source_(content), reader_(source_) {}

    std::string Next() {
        std::string line;
        if (!reader_.ReadLine(line, kLanguageLineLimit)) return std::string(1, kCtrlZ);
        // The texts are strings that end at a NUL, as everywhere in the system.
        size_t nul = line.find('\0');
        if (nul != std::string::npos) line.resize(nul);
        return line;
    }

  private:
    StringSource source_;
    LineReader reader_;
};

std::string_view WithoutLeadingSpaces(std::string_view text) {
    size_t first = text.find_first_not_of(' ');
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// The value of a key line; a value opened by a quote character goes on over the
// following lines until one ends with that character.
std::string ReadValue(std::string_view start, LineSource& lines) {
    std::string value(start);
    if (value.empty() || (value[0] != '"' && value[0] != '\'')) return value;
    char quote = value[0];
    value.erase(0, 1);
    if (!value.empty() && value.back() == quote) {
        value.pop_back();
        return value;
    }
    for (;;) {
        std::string line = lines.Next();
        value += "\r\n";
        if (!line.empty() && line[0] == kCtrlZ) return value;
        if (!line.empty() && line.back() == quote) {
            line.pop_back();
            value += line;
            return value;
        }
        value += line;
    }
}

// Returns the number of key lines read.
size_t ParseInto(MessageNode& root, std::string_view content) {
    LineSource lines(content);
    size_t keys = 0;
    for (;;) {
        std::string raw = lines.Next();
        std::string_view line = WithoutLeadingSpaces(raw);
        if (line.empty()) continue;
        if (line[0] == kCtrlZ) break;
        if (line[0] == '#') continue;
        size_t space = line.find(' ');
        std::string_view key = line.substr(0, space);
        std::string_view rest = space == std::string_view::npos
                                    ? std::string_view()
                                    : WithoutLeadingSpaces(line.substr(space + 1));
        MessageNode& node = FindOrCreate(root, key);
        node.text += ReadValue(rest, lines);
        ++keys;
    }
    return keys;
}

bool ReadLanguageFile(const std::string& name, std::string& content) {
    content.clear();
    FileHandle file = FileOpenExisting(name, false);
    if (!file) return false;
    char buffer[8192];
    while (content.size() < kLanguageFileByteLimit) {
        size_t wanted = std::min(sizeof buffer, kLanguageFileByteLimit - content.size());
        long got = file.ReadBlock(buffer, wanted);
        if (got < 0) return false;  // a file read in part would lose texts silently
        if (got == 0) break;
        content.append(buffer, got);
    }
    return true;
}

}  // namespace

class Language {
  public:
    std::string code;
    MessageNode root;
};

namespace {

LanguageHandle MakeLanguage(std::string code, std::string_view content) {
    auto language = std::make_shared<Language>();
    language->code = std::move(code);
    if (ParseInto(language->root, content) == 0) return nullptr;
    return language;
}

struct Languages {
    std::mutex mutex;  // the entries, the default code, the directory; held while loading
    std::map<std::string, std::weak_ptr<const Language>> open;  // by upper-case code
    std::string defaultCode = "EN";
    std::string directory;
    std::vector<std::string> programDirectories;  // ProgramDataDirectories, found once
    bool programDirectoryKnown = false;
};

Languages& State() {
    static Languages* languages = new Languages;  // handles may outlive static destruction
    return *languages;
}

// With the lock held: the language file of code in the first directory that has it.
std::optional<std::string> FindLanguageFile(Languages& l, std::string_view stem,
                                            const std::string& code) {
    if (!IsSafeLanguageCode(code)) return std::nullopt;
    std::string fileName = std::string(stem) + "." + code + ".lng";
    std::vector<std::string> directories;
    if (!l.directory.empty()) {
        directories.push_back(l.directory);
    } else {
        if (!l.programDirectoryKnown) {
            l.programDirectories = ProgramDataDirectories();
            l.programDirectoryKnown = true;
        }
        directories = l.programDirectories;
    }
    for (const std::string& directory : directories) {
        std::string name = directory.empty() ? fileName : directory + "/" + fileName;
        if (FileExists(name) && !DirectoryExists(name)) return name;
    }
    return std::nullopt;
}

// The first "%b", "%a" and "%1" of the text each take their value, in one pass over the
// text: a value is never searched again, so a sender "<%1@evil.test>" stays as it is in the
// log instead of taking the recipient count.
std::string ExpandIntoBuffer(const LanguageHandle& handle, std::string_view key, std::string_view a,
                             std::string_view b, uint32_t n, size_t limit) {
    std::optional<std::string_view> text = FindText(handle, key);
    std::string buffer;
    if (!text) {
        buffer.append(a).append(b);
        if (buffer.size() > limit) buffer.resize(limit);
        return buffer;
    }
    std::string number = FormatDecimal(n);
    struct Escape {
        size_t at;
        std::string_view value;
    };
    Escape escapes[] = {{text->find("%b"), b}, {text->find("%a"), a}, {text->find("%1"), number}};
    std::sort(std::begin(escapes), std::end(escapes),
              [](const Escape& x, const Escape& y) { return x.at < y.at; });
    size_t from = 0;
    for (const Escape& e : escapes) {
        if (e.at == std::string_view::npos || e.at < from) continue;  // absent, or overlapping
        buffer.append(text->substr(from, e.at - from));
        buffer.append(e.value);
        from = e.at + 2;
        if (buffer.size() >= limit) break;
    }
    if (from < text->size()) buffer.append(text->substr(from));
    if (buffer.size() > limit) buffer.resize(limit);
    return buffer;
}

// Hands the expanded text to emit piece by piece, never copying the whole text.
template <typename Emit>
bool ExpandInOnePass(std::string_view text, std::string_view a, std::string_view b, uint32_t n,
                     Emit emit) {
    std::string number = FormatDecimal(n);
    bool ok = true;
    size_t plainStart = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%' || i + 1 >= text.size()) {
            ++i;
            continue;
        }
        std::string_view value;
        char next = text[i + 1];
        if (next == 'a') {
            value = a;
        } else if (next == 'b') {
            value = b;
        } else if (next == '1') {
            value = number;
        } else {
            ++i;  // the "%" stays and the character after it is ordinary text
            continue;
        }
        ok = emit(text.substr(plainStart, i - plainStart)) && ok;
        ok = emit(value) && ok;
        i += 2;
        plainStart = i;
    }
    ok = emit(text.substr(plainStart)) && ok;
    return ok;
}

bool ExpandIntoFile(const LanguageHandle& handle, FileHandle& file, std::string_view key,
                    std::string_view a, std::string_view b, uint32_t n) {
    std::optional<std::string_view> text = FindText(handle, key);
    if (!text) return true;
    return ExpandInOnePass(*text, a, b, n, [&file](std::string_view piece) {
        return piece.empty() || file.WriteString(piece);
    });
}

}  // namespace

bool IsSafeLanguageCode(std::string_view code) {
    if (code.empty() || code.size() > kLanguageCodeLimit) return false;
    for (char c : code) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_') return false;
    }
    return true;
}

bool SetDefaultLanguage(std::string_view code) {
    code = code.substr(0, kLanguageCodeLimit);
    if (!IsSafeLanguageCode(code)) return false;
    Languages& l = State();
    std::lock_guard<std::mutex> hold(l.mutex);
    l.defaultCode = std::string(code);
    return true;
}

std::string DefaultLanguage() {
    Languages& l = State();
    std::lock_guard<std::mutex> hold(l.mutex);
    return l.defaultCode;
}

void SetLanguageDirectory(std::string_view directory) {
    Languages& l = State();
    std::lock_guard<std::mutex> hold(l.mutex);
    l.directory = std::string(directory);
}

LanguageHandle OpenLanguage(std::string_view stem, std::string_view code) {
    Languages& l = State();
    std::lock_guard<std::mutex> hold(l.mutex);
    code = code.substr(0, kLanguageCodeLimit);
    // A code that could not name a file is the default language under its own name.
    std::string wanted =
        ToUpperAscii(IsSafeLanguageCode(code) ? code : std::string_view(l.defaultCode));
    auto entry = l.open.find(wanted);
    if (entry != l.open.end()) {
        if (LanguageHandle alive = entry->second.lock()) return alive;
        l.open.erase(entry);
    }
    std::optional<std::string> name = FindLanguageFile(l, stem, wanted);
    if (!name) name = FindLanguageFile(l, stem, l.defaultCode);
    std::string content;
    if (!name || !ReadLanguageFile(*name, content)) return nullptr;
    LanguageHandle language = MakeLanguage(wanted, content);
    if (language) l.open[wanted] = language;
    return language;
}

bool LanguageInstalled(std::string_view stem, std::string_view code) {
    Languages& l = State();
    std::lock_guard<std::mutex> hold(l.mutex);
    code = code.substr(0, kLanguageCodeLimit);
    return IsSafeLanguageCode(code) && FindLanguageFile(l, stem, ToUpperAscii(code)).has_value();
}

void CloseLanguage(LanguageHandle& handle) {
    handle.reset();
}

std::string LanguageCodeOf(const LanguageHandle& handle) {
    if (handle) return handle->code;
    return DefaultLanguage();
}

std::optional<std::string_view> FindText(const LanguageHandle& handle, std::string_view key) {
    if (!handle) return std::nullopt;
    const MessageNode* node = Find(handle->root, key);
    if (node == nullptr) return std::nullopt;
    return std::string_view(node->text);
}

std::string TextToBuffer(const LanguageHandle& handle, std::string_view key, size_t limit) {
    return ExpandIntoBuffer(handle, key, {}, {}, 0, limit);
}

std::string TextToBufferA(const LanguageHandle& handle, std::string_view key, std::string_view a,
                          size_t limit) {
    return ExpandIntoBuffer(handle, key, a, {}, 0, limit);
}

std::string TextToBufferAB(const LanguageHandle& handle, std::string_view key, std::string_view a,
                           std::string_view b, size_t limit) {
    return ExpandIntoBuffer(handle, key, a, b, 0, limit);
}

std::string TextToBufferN(const LanguageHandle& handle, std::string_view key, uint32_t n,
                          size_t limit) {
    return ExpandIntoBuffer(handle, key, {}, {}, n, limit);
}

std::string TextToBufferAN(const LanguageHandle& handle, std::string_view key, std::string_view a,
                           uint32_t n, size_t limit) {
    return ExpandIntoBuffer(handle, key, a, {}, n, limit);
}

std::string TextToBufferABN(const LanguageHandle& handle, std::string_view key, std::string_view a,
                            std::string_view b, uint32_t n, size_t limit) {
    return ExpandIntoBuffer(handle, key, a, b, n, limit);
}

bool TextToFile(const LanguageHandle& handle, FileHandle& file, std::string_view key) {
    return ExpandIntoFile(handle, file, key, {}, {}, 0);
}

bool TextToFileA(const LanguageHandle& handle, FileHandle& file, std::string_view key,
                 std::string_view a) {
    return ExpandIntoFile(handle, file, key, a, {}, 0);
}

bool TextToFileAB(const LanguageHandle& handle, FileHandle& file, std::string_view key,
                  std::string_view a, std::string_view b) {
    return ExpandIntoFile(handle, file, key, a, b, 0);
}

bool TextToFileN(const LanguageHandle& handle, FileHandle& file, std::string_view key, uint32_t n) {
    return ExpandIntoFile(handle, file, key, {}, {}, n);
}

bool TextToFileAN(const LanguageHandle& handle, FileHandle& file, std::string_view key,
                  std::string_view a, uint32_t n) {
    return ExpandIntoFile(handle, file, key, a, {}, n);
}

std::string TextToString(const LanguageHandle& handle, std::string_view key, std::string_view a,
                         std::string_view b, uint32_t n) {
    std::string out;
    std::optional<std::string_view> text = FindText(handle, key);
    if (!text) return out;
    (void)ExpandInOnePass(*text, a, b, n, [&out](std::string_view piece) {
        out.append(piece);
        return true;
    });
    return out;
}

LanguageHandle ParseLanguage(std::string_view code, std::string_view content) {
    return MakeLanguage(ToUpperAscii(code.substr(0, kLanguageCodeLimit)), content);
}

}  // namespace vorna
