// Reading the text form of the configuration store: application blocks, list keys, key
// lines with numbers or quoted text, and the format file. Lenient by design: nothing in
// a hand-edited file makes a load fail; only the overall size bound does.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "config/config_text_format.h"
#include "platform/line_reader.h"

namespace vorna {

namespace {

constexpr char kEndMark = kEndOfTextMark;

// Hands out non-blank lines: CR dropped, LF ends a line, at most kTextLineLimit
// characters kept, leading spaces and 08 hex removed, empty lines skipped. Once a line
// begins with Ctrl-Z, or the bytes run out, every further line is the end mark.
class NonBlankLines {
  public:
    explicit NonBlankLines(std::string_view content)
        : source_(content), reader_(source_), tail_(content.size()) {}

    // Valid until the next call. Comment lines are gathered aside (TakeComments).
    std::string_view NextNonBlank() {
        while (!ended_) {
            size_t begin = Offset();
            if (!reader_.ReadLine(line_, kTextLineLimit)) {
                ended_ = true;
                break;
            }
            ++number_;
            size_t start = line_.find_first_not_of(std::string_view(" \x08", 2));
            if (start == std::string::npos) continue;
            if (line_[start] == kEndMark) {
                ended_ = true;
                tail_ = begin;
                break;
            }
            if (line_[start] == '#' || line_[start] == ';') {
                comments_.append(line_, start);
                comments_.push_back('\n');
                continue;
            }
            begin_ = begin;
            end_ = Offset();
            return std::string_view(line_).substr(start);
        }
        return std::string_view(&kEndMark, 1);
    }
    // The number of the line NextNonBlank gave last.
    size_t Number() const { return number_; }
    // Where the line NextNonBlank gave last begins, and where it ends (past its LF).
    size_t Begin() const { return begin_; }
    size_t End() const { return end_; }
    // Where the end mark's line begins, or the end of the content.
    size_t Tail() const { return tail_; }
    std::string TakeComments() { return std::exchange(comments_, std::string()); }

  private:
    size_t Offset() const { return source_.Position() - reader_.Buffered(); }

    StringSource source_;
    LineReader reader_;
    bool ended_ = false;
    std::string line_;
    size_t number_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t tail_;
    std::string comments_;
};

bool IsEndMark(std::string_view line) {
    return !line.empty() && line[0] == kEndMark;
}
bool IsClosingLine(std::string_view line) {
    return line.size() >= 2 && line[0] == '[' && line[1] == '/';
}

// The text between the "[" and the last "]", or "?" when there is none.
std::string BracketName(std::string_view line) {
    size_t close = line.rfind(']');
    if (close == std::string_view::npos || close <= 1) return "?";
    return std::string(line.substr(1, std::min(close - 1, kTextNameLimit)));
}

bool IsDigitOf(char c, int base) {
    if (c >= '0' && c <= '9') return true;
    if (base == 16) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return false;
}

// 0-9, then A (or a) counts 10, B 11 and so on, beyond F as well.
unsigned DigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

struct NumberForm {
    int base = 10;
    uint32_t width = 4;
    size_t start = 0;  // first digit
};

// The number-list test on a value text as it follows the "=".
bool PassesNumberTest(std::string_view text, NumberForm& form) {
    size_t p = 0;
    if (!text.empty() && text[0] == '(') {
        if (text.size() >= 3 && (text[1] == 'X' || text[1] == 'x') && text[2] == ')') {
            form.base = 16;
            form.width = 1;
            p = 3;
        } else {
            size_t q = 1;
            uint64_t width = 0;
            while (q < text.size() && text[q] >= '0' && text[q] <= '9') {
                width =
                    std::min<uint64_t>(width * 10 + static_cast<unsigned>(text[q] - '0'), 1u << 30);
                ++q;
            }
            if (q >= text.size() || text[q] != ')') return false;
            if (width > kNumberWidthLimit) return false;
            form.base = 10;
            form.width = static_cast<uint32_t>(width);
            p = q + 1;
        }
        while (p < text.size() && text[p] == ' ') ++p;
    }
    // Without a prefix nothing is skipped: "key = 5" holds the text "5".
    if (p >= text.size() || !IsDigitOf(text[p], form.base)) return false;
    for (size_t i = p + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || IsDigitOf(c, form.base)) continue;
        if (c == '+' && i + 1 == text.size()) continue;
        return false;
    }
    form.start = p;
    return true;
}

class TextLoader {
  public:
    TextLoader(std::string_view content, ConfigTree& tree, std::vector<UnplacedLine>* unplaced,
               TextLayout* layout)
        : lines_(content), tree_(tree), unplaced_(unplaced), layout_(layout) {
        if (layout_ != nullptr) {
            size_t lf = content.find('\n');
            layout_->crlf = lf == std::string_view::npos || (lf > 0 && content[lf - 1] == '\r');
        }
    }

    bool Load(std::string& reason) {
        std::string_view line = lines_.NextNonBlank();
        while (!IsEndMark(line)) {
            // A stray line between blocks is skipped (and reported), not taken as the
            // end: a note above "[$SYS]" must not empty the whole store.
            if (line[0] != '[') {
                Unplaced(line);
            } else if (!ReadApplication(line) || overLimit_) {
                break;
            }
            line = lines_.NextNonBlank();
        }
        if (layout_ != nullptr) layout_->tail = lines_.Tail();
        // Comments after the last key stay with it.
        std::string rest = lines_.TakeComments();
        if (last_ != nullptr) last_->comments += rest;
        if (overLimit_) {
            reason = "its values pass the limit of " + std::to_string(kConfigTreeLimit) + " bytes";
            return false;
        }
        return true;
    }

  private:
    // False when the end mark ended the block.
    bool ReadApplication(std::string_view opening) {
        std::string name = BracketName(opening);
        ConfigKeys& keys = tree_[name];
        TextBlockSpan block{name, lines_.Begin(), 0, 0};
        auto closeBlock = [&](size_t insert, size_t end) {
            block.insert = insert;
            block.end = end;
            if (layout_ != nullptr) layout_->blocks.push_back(block);
        };
        for (;;) {
            std::string_view line = lines_.NextNonBlank();
            if (IsEndMark(line)) {
                closeBlock(lines_.Tail(), lines_.Tail());
                return false;
            }
            if (IsClosingLine(line)) {
                closeBlock(lines_.Begin(), lines_.End());
                return true;
            }
            TextKeySpan span{name, "", lines_.Begin(), 0, lines_.Number()};
            bool more = true;
            if (line[0] == '[') {
                more = ReadListKey(line, keys, span.key);
            } else {
                ReadKeyLine(line, keys, span.key);
            }
            span.end = lines_.End();
            if (layout_ != nullptr && !span.key.empty()) layout_->keys.push_back(span);
            if (!more || overLimit_) {
                closeBlock(lines_.Tail(), lines_.Tail());
                return false;
            }
        }
    }

    // False when the end mark ended the list.
    // stored: the key's name once it is stored.
    bool ReadListKey(std::string_view opening, ConfigKeys& keys, std::string& stored) {
        std::string name = BracketName(opening);
        size_t openingNumber = lines_.Number();
        std::string openingText(opening.substr(0, kUnplacedLineShown));
        std::string value;
        bool ended = false;
        for (;;) {
            std::string_view line = lines_.NextNonBlank();
            if (IsEndMark(line)) {
                ended = true;
                break;
            }
            if (IsClosingLine(line)) break;
            if (line[0] == '[') {
                // An opening line inside a list: its closing line is missing.
                Unplaced(line);
                continue;
            }
            if (!Charge(line.size() + 1)) return false;
            value.append(line);
            value.push_back('\0');
        }
        if (!Charge(1)) return false;
        value.push_back('\0');
        if (name[0] == '#' || name[0] == ';') {
            // Such a key could never be written back (its line would read as a comment).
            if (unplaced_ != nullptr) unplaced_->push_back({openingNumber, openingText});
            return !ended;
        }
        ConfigValue& kept = keys[name];
        kept.bytes = std::move(value);
        kept.presentation = Presentation::Automatic;
        kept.comments += lines_.TakeComments();
        last_ = &kept;
        stored = std::move(name);
        return !ended;
    }

    void Unplaced(std::string_view line) {
        if (unplaced_ != nullptr)
            unplaced_->push_back(
                {lines_.Number(), std::string(line.substr(0, kUnplacedLineShown))});
    }

    void ReadKeyLine(std::string_view line, ConfigKeys& keys, std::string& storedName) {
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            Unplaced(line);
            return;
        }
        std::string name(line.substr(0, std::min(equals, kTextKeyNameLimit)));
        std::string text(line.substr(equals + 1));
        NumberForm form;
        // A value is written back the way it was read: "Abbreviation=demo" stays text and
        // never comes back as the number its four bytes would make.
        ConfigValue value;
        if (PassesNumberTest(text, form)) {
            value.bytes = ReadNumbers(std::move(text), form);
            if (form.base == 10 && form.width > 0) {
                value.presentation = Presentation::Numbers;
                value.width = form.width;
            }
        } else {
            bool terminated = false;
            value.bytes = ReadText(std::move(text), terminated);
            value.presentation = terminated ? Presentation::TerminatedText : Presentation::Text;
        }
        if (overLimit_) return;
        ConfigValue& stored = keys[name];
        value.comments = stored.comments + lines_.TakeComments();
        stored = std::move(value);
        last_ = &stored;
        storedName = std::move(name);
    }

    std::string ReadNumbers(std::string text, const NumberForm& form) {
        std::string value;
        std::string accumulator(form.width, '\0');
        size_t i = form.start;
        while (i < text.size() && IsDigitOf(text[i], form.base)) {
            std::fill(accumulator.begin(), accumulator.end(), '\0');
            for (; i < text.size() && IsDigitOf(text[i], form.base); ++i) {
                // accumulator = accumulator * base + digit, carries past its width lost
                unsigned carry = DigitValue(text[i]);
                for (char& byte : accumulator) {
                    unsigned product =
                        static_cast<unsigned char>(byte) * static_cast<unsigned>(form.base) + carry;
                    byte = static_cast<char>(product & 0xFF);
                    carry = product >> 8;
                }
            }
            if (!Charge(accumulator.size())) return value;
            value += accumulator;
            while (i < text.size() && text[i] == ' ') ++i;
            if (i < text.size() && text[i] == '+') {
                text = std::string(lines_.NextNonBlank());
                i = 0;
            }
        }
        return value;
    }

    // terminated: the value ends in the zero byte that a closing "0" asks for.
    std::string ReadText(std::string text, bool& terminated) {
        std::string value;
        size_t i = 0;
        auto skipSpaces = [&] {
            while (i < text.size() && text[i] == ' ') ++i;
        };
        for (;;) {
            skipSpaces();
            if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
                char quote = text[i++];
                while (i < text.size() && text[i] != quote && text[i] != kEndMark)
                    value.push_back(text[i++]);
                if (i < text.size() && text[i] == quote) ++i;
            } else {
                while (i < text.size() && text[i] != ' ' && text[i] != kEndMark)
                    value.push_back(text[i++]);
                if (i < text.size() && text[i] == ' ') ++i;
            }
            skipSpaces();
            if (i < text.size() && text[i] == '+') {
                ++i;
                if (text.find_first_not_of(' ', i) == std::string::npos) {
                    text = std::string(lines_.NextNonBlank());
                    i = 0;
                }
                continue;
            }
            if (i < text.size() && text[i] == '0') {
                value.push_back('\0');
                terminated = true;
            }
            break;
        }
        Charge(value.size());
        return value;
    }

    bool Charge(size_t bytes) {
        charged_ += bytes;
        if (charged_ > kConfigTreeLimit) overLimit_ = true;
        return !overLimit_;
    }

    NonBlankLines lines_;
    ConfigTree& tree_;
    std::vector<UnplacedLine>* unplaced_;
    TextLayout* layout_;
    ConfigValue* last_ = nullptr;  // the key read last: trailing comments go with it
    size_t charged_ = 0;
    bool overLimit_ = false;
};

void ApplyFormatEntry(std::string_view entry, ConfigValue& value) {
    if (entry.empty()) return;
    switch (entry[0]) {
        case '*':
            value.presentation = Presentation::Omitted;
            value.width = 0;
            return;
        case '\'':
            value.presentation = entry.size() > 1 && entry[1] == '0' ? Presentation::TerminatedText
                                                                     : Presentation::Text;
            value.width = 1;
            return;
        case '"':
            value.presentation = Presentation::TextList;
            value.width = 0;
            return;
        case '(':
            break;
        default:
            return;
    }
    if (entry.size() > 1 && entry[1] == ')') {
        value.presentation = Presentation::Numbers;
        value.width = 4;
    } else if (entry.size() > 1 && (entry[1] == 'X' || entry[1] == 'x')) {
        value.presentation = Presentation::Automatic;
        value.width = 1;
    } else {
        // "(" and digits; no digits at all gives width 0, which the writer copes with.
        uint64_t width = 0;
        for (size_t i = 1; i < entry.size() && entry[i] >= '0' && entry[i] <= '9'; ++i) {
            width =
                std::min<uint64_t>(width * 10 + static_cast<unsigned>(entry[i] - '0'), UINT32_MAX);
        }
        value.presentation = Presentation::Numbers;
        value.width = static_cast<uint32_t>(width);
    }
}

}  // namespace

bool LoadTextFile(std::string_view content, ConfigTree& tree, std::string& reason,
                  std::vector<UnplacedLine>* unplaced, TextLayout* layout) {
    return TextLoader(content, tree, unplaced, layout).Load(reason);
}

void ApplyFormatFile(std::string_view content, ConfigTree& tree) {
    NonBlankLines lines(content);
    std::string_view line = lines.NextNonBlank();
    while (!line.empty() && line[0] == '[') {
        auto application = tree.find(BracketName(line));
        for (;;) {
            line = lines.NextNonBlank();
            if (IsEndMark(line)) return;
            if (line[0] == '[') break;
            size_t equals = line.find('=');
            if (equals == std::string_view::npos || application == tree.end()) continue;
            auto key =
                application->second.find(line.substr(0, std::min(equals, kTextKeyNameLimit)));
            if (key != application->second.end())
                ApplyFormatEntry(line.substr(equals + 1), key->second);
        }
        line = lines.NextNonBlank();
    }
}

std::string FormatFileName(std::string_view storeName) {
    size_t base = storeName.find_last_of("/\\");
    size_t dot = storeName.rfind('.');
    if (dot == std::string_view::npos || (base != std::string_view::npos && dot < base)) {
        return std::string(storeName) + ".FMT";
    }
    return std::string(storeName.substr(0, dot)) + ".FMT";
}

std::string TextStoreName(std::string_view name) {
    std::string result(name);
    if (result.size() > 3) result[result.size() - 3] = 'T';
    return result;
}

}  // namespace vorna
