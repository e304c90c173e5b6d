// Writing the text form of the configuration store: each key's presentation chosen from
// its bytes (or the format file), numbers and hex wrapped at 80 columns, text cut into
// quoted segments of 60 characters. Every value written reads back as the same bytes.
#include <algorithm>
#include <string>
#include <string_view>

#include "config/config_text_format.h"

namespace vorna {

namespace {

// Printable means ASCII space (0x20) through tilde (0x7E). DEL and bytes of 0x80 and above do not
// count, so the automatic choice never presents a value holding them as text or as a list.
bool IsPrintable(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

bool AllPrintable(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return IsPrintable(static_cast<unsigned char>(c)); });
}

// Only bytes below 0x20 count here, unlike IsPrintable. DEL and high bytes pass, so an explicitly
// chosen text or list presentation can still carry them.
bool HasControlByte(std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// A list key's name must come back from "[name]" and must not close the application.
bool FitsListKeyName(std::string_view name) {
    // A CR or LF inside the name would split the "[name]" line. A leading '/' would give the
    // opening line the closing form "[/...]".
    return !name.empty() && name.size() <= kTextNameLimit && name[0] != '/' &&
           !HasControlByte(name);
}

// A list line comes back unchanged only if the reader neither strips nor stops at it,
// nor takes it for a comment or an opening line.
bool FitsListLine(std::string_view line) {
    // The 6 added to the length is the indentation WriteTextList puts before each line, so the
    // whole written line stays within kTextLineLimit. An empty line is refused because the list
    // stops at the first empty string.
    return !line.empty() && line.size() + 6 <= kTextLineLimit && line[0] != ' ' && line[0] != '[' &&
           line[0] != '#' && line[0] != ';' && !HasControlByte(line);
}

// Strings each followed by a zero byte, then one more zero byte; all of them list lines.
bool IsWholeTextList(std::string_view bytes) {
    // The last byte is zero, so every find below succeeds. Fewer than three bytes cannot hold a
    // one-character line, its zero and the final zero.
    if (bytes.size() < 3 || bytes.back() != '\0') return false;
    size_t position = 0;
    while (position < bytes.size() - 1) {
        size_t end = bytes.find('\0', position);
        std::string_view line = bytes.substr(position, end - position);
        if (!FitsListLine(line) || !AllPrintable(line)) return false;
        position = end + 1;
    }
    // The loop lands exactly on the final zero only if the last string's zero is followed by one
    // more. "ab\0\0" stops at 3 and passes. "ab\0" steps to 3 with size 3 and fails. An empty
    // string in the middle is already refused by FitsListLine.
    return position == bytes.size() - 1;
}

// The lines an explicit list presentation writes: strings up to an empty one or the end.
bool ListLinesFit(std::string_view bytes) {
    size_t position = 0;
    while (position < bytes.size()) {
        // A last string without a zero runs to the end of the bytes. An empty string stops the
        // scan, at the same point where WriteTextList stops writing.
        size_t end = std::min(bytes.find('\0', position), bytes.size());
        if (end == position) break;
        if (!FitsListLine(bytes.substr(position, end - position))) return false;
        position = end + 1;
    }
    return true;
}

// Order matters: a value of up to four bytes becomes one number whatever it holds. So "abc\0" is
// written as a single 4-byte number, while "hello\0" becomes terminated text. A list also needs a
// usable key name, and everything else falls to hex.
WrittenPresentation AutomaticPresentation(std::string_view keyName, std::string_view bytes) {
    // An empty value is written as "name=" with nothing after it, because WriteText writes nothing
    // for empty unterminated text.
    if (bytes.empty()) return {Presentation::Text, 1};
    if (bytes.size() <= 4) return {Presentation::Numbers, static_cast<uint32_t>(bytes.size())};
    if (AllPrintable(bytes)) return {Presentation::Text, 1};
    if (bytes.back() == '\0' && AllPrintable(bytes.substr(0, bytes.size() - 1))) {
        return {Presentation::TerminatedText, 1};
    }
    if (FitsListKeyName(keyName) && IsWholeTextList(bytes)) return {Presentation::TextList, 0};
    return {Presentation::HexBytes, 1};
}

// ---- value texts ----

void AppendDecimal(std::string_view littleEndian, std::string& out) {
    // The digits are taken by repeatedly dividing this big-endian copy in place.
    std::string number(littleEndian.rbegin(), littleEndian.rend());  // most significant first
    std::string digits;
    size_t first = 0;
    while (first < number.size() && number[first] == '\0') ++first;
    // Only zero bytes, or no bytes at all, write a single "0".
    if (first == number.size()) {
        out.push_back('0');
        return;
    }
    // Long division by 10 over the bytes, one digit per pass.
    while (first < number.size()) {
        unsigned remainder = 0;
        for (size_t i = first; i < number.size(); ++i) {
            // The remainder is below 10, so current stays below 2560 and cannot overflow.
            unsigned current = (remainder << 8) | static_cast<unsigned char>(number[i]);
            number[i] = static_cast<char>(current / 10);
            remainder = current % 10;
        }
        // Digits come out least significant first and are reversed at the end. For example, bytes
        // 2C 01 (300) give '0', '0', '3' and then "300".
        digits.push_back(static_cast<char>('0' + remainder));
        while (first < number.size() && number[first] == '\0') ++first;
    }
    out.append(digits.rbegin(), digits.rend());
}

void WriteNumbers(std::string& out, size_t column, std::string_view bytes, uint32_t width) {
    // Width 4 is written without a prefix. Any other width announces itself first, for example
    // "(2) 1 2" for two 2-byte elements.
    if (width != 4) {
        std::string prefix = "(" + std::to_string(width) + ")";
        out += prefix;
        column += prefix.size();
    }
    // Each element is the next width bytes. Callers pass a size that is a whole number of
    // elements: EffectivePresentation checks this, and the automatic choice uses the whole value
    // as one element.
    for (size_t position = 0; position < bytes.size(); position += width) {
        if (position > 0) {
            out.push_back(' ');
            // Never before the first element: "(2) +" would not read back as numbers.
            if (column >= kTextWrapColumn) {
                out += " +\r\n    ";
                // The continuation line is indented four spaces, so the column restarts at 4.
                column = 4;
            }
        }
        size_t before = out.size();
        AppendDecimal(bytes.substr(position, width), out);
        column += out.size() - before;
    }
}

void WriteHexBytes(std::string& out, size_t column, std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    // Hex is always marked by "(X)". Each byte then adds three columns: a space and two upper-case
    // digits.
    out += "(X)";
    column += 3;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // No wrap comes before the first byte, so "(X)" always has at least one byte on its own
        // line.
        if (i > 0 && column >= kTextWrapColumn) {
            out += " +\r\n    ";
            column = 4;
        }
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        out.push_back(' ');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
        column += 3;
    }
}

void WriteSegment(std::string& out, std::string_view segment, bool continued, bool first,
                  bool zeroFollows) {
    // A segment can only be enclosed by the quote mark it does not contain, so the marks present
    // decide the quoting.
    size_t apostrophe = segment.find('\'');
    size_t quotation = segment.find('"');
    if (apostrophe != std::string_view::npos && quotation != std::string_view::npos) {
        // Splitting at the later of the two first occurrences leaves a head without that mark. The
        // tail starts with that mark and is split again while it still holds both; each piece is
        // shorter, so the recursion ends. For example, a'b"c'd becomes a'b, then "c and 'd.
        size_t split = std::max(apostrophe, quotation);
        WriteSegment(out, segment.substr(0, split), true, first, false);
        // The head ends in " +" and a blank separates it from the tail on the same line.
        out.push_back(' ');
        WriteSegment(out, segment.substr(split), continued, false, zeroFollows);
        return;
    }
    // A segment stays unquoted unless quoting is needed. That is the case when it continues or is
    // empty, when it holds a blank, when the terminating 0 follows it, or when, on the key's first
    // line, it starts like a number or a "(N)" prefix.
    char quote = 0;
    if (apostrophe != std::string_view::npos) {
        quote = '"';
    } else if (quotation != std::string_view::npos) {
        quote = '\'';
    } else if (continued || segment.empty() || segment.find(' ') != std::string_view::npos ||
               zeroFollows ||
               (first && (segment[0] == '(' || (segment[0] >= '0' && segment[0] <= '9'))) ||
               // a continuation line that began with a comment mark would read as a comment
               (!first && (segment[0] == '#' || segment[0] == ';'))) {
        quote = '\'';
    }
    if (quote != 0) out.push_back(quote);
    out += segment;
    if (quote != 0) out.push_back(quote);
    if (continued) out += " +";
}

void WriteText(std::string& out, std::string_view bytes, bool terminated) {
    // Only the bytes before the first zero are written as text. A terminator becomes the trailing
    // 0.
    std::string_view text = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
    if (text.empty()) {
        // An empty terminated text is written as an empty quoted string followed by 0.
        if (terminated) out += "''0";
        return;
    }
    size_t position = 0;
    bool first = true;
    // Only more than one segment's worth continues. With a segment length of 60, 130 characters
    // become 60, 60 and 10, while exactly 60 stays one piece.
    while (text.size() - position > kTextSegmentLength) {
        WriteSegment(out, text.substr(position, kTextSegmentLength), true, first, false);
        out += "\r\n          ";
        position += kTextSegmentLength;
        first = false;
    }
    WriteSegment(out, text.substr(position), false, first, terminated);
    // The 0 follows the closing quote directly; zeroFollows made WriteSegment quote the last piece
    // for this.
    if (terminated) out.push_back('0');
}

// Each line is indented six spaces, the allowance FitsListLine makes. Writing stops at the first
// empty string, as ListLinesFit does.
void WriteTextList(std::string& out, std::string_view name, std::string_view bytes) {
    out += "   [";
    out += name;
    out += "]\r\n";
    size_t position = 0;
    while (position < bytes.size()) {
        size_t end = std::min(bytes.find('\0', position), bytes.size());
        if (end == position) break;
        out += "      ";
        out += bytes.substr(position, end - position);
        out += "\r\n";
        position = end + 1;
    }
    out += "   [/";
    out += name;
    out += "]\r\n";
}

void WriteKey(std::string& out, const std::string& name, const ConfigValue& value) {
    // The presentation is resolved first, so an explicit choice that cannot read back has already
    // fallen back to the automatic one.
    WrittenPresentation written = EffectivePresentation(name, value);
    // An omitted key writes no key line, though AppendTextKey has already written its comment
    // lines.
    if (written.kind == Presentation::Omitted) return;
    if (written.kind == Presentation::TextList) {
        WriteTextList(out, name, value.bytes);
        return;
    }
    out += "   ";
    out += name;
    out.push_back('=');
    // The column counts the three indentation spaces, the name and '=', so wrapping is measured
    // from the start of the line.
    size_t column = name.size() + 4;
    switch (written.kind) {
        case Presentation::Numbers:
            WriteNumbers(out, column, value.bytes, written.width);
            break;
        case Presentation::HexBytes:
            WriteHexBytes(out, column, value.bytes);
            break;
        case Presentation::Text:
        case Presentation::TerminatedText:
            WriteText(out, value.bytes, written.kind == Presentation::TerminatedText);
            break;
        default:
            break;
    }
    out += "\r\n";
}

}  // namespace

WrittenPresentation EffectivePresentation(std::string_view keyName, const ConfigValue& value) {
    std::string_view bytes = value.bytes;
    switch (value.presentation) {
        case Presentation::Omitted:
            return {Presentation::Omitted, 0};
        case Presentation::Numbers: {
            // A width that cannot cut the value into whole elements falls back to the
            // bytes' own presentation rather than write what reads back otherwise.
            uint32_t width = value.width;
            // A width that does not divide the value makes it fall back. For example, 6 bytes with
            // width 4 go to the automatic choice, which gives hex for 6 non-printable bytes.
            if (width == 0 || width > kNumberWidthLimit || bytes.empty() ||
                bytes.size() % width != 0)
                break;
            return {Presentation::Numbers, width};
        }
        case Presentation::Text:
        case Presentation::TerminatedText: {
            // Control bytes (CR, LF, Ctrl-Z, ...) inside a line would break the file.
            std::string_view text = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
            // Only the part before the first zero is checked, since WriteText writes only that
            // part.
            if (HasControlByte(text)) break;
            return {value.presentation, 1};
        }
        case Presentation::TextList:
            if (!FitsListKeyName(keyName) || !ListLinesFit(bytes)) break;
            return {Presentation::TextList, 0};
        default:
            break;
    }
    // Automatic, HexBytes and every explicit choice that failed its check are decided from the
    // bytes here.
    return AutomaticPresentation(keyName, bytes);
}

std::string RenderTextFile(const ConfigTree& tree) {
    std::string out;
    size_t estimate = 0;
    for (const auto& [application, keys] : tree) {
        // The estimate counts the application name twice, for its opening and closing lines, plus
        // brackets and line ends. The extra quarter in reserve allows for quotes, wraps and
        // comments; the estimate is only a capacity hint.
        estimate += 2 * application.size() + 8;
        for (const auto& [name, value] : keys)
            estimate += 2 * name.size() + value.bytes.size() + 16;
    }
    out.reserve(estimate + estimate / 4);
    for (const auto& [application, keys] : tree) {
        out += "[";
        out += application;
        out += "]\r\n";
        // A rendered file always carries the keys' comment lines.
        for (const auto& [name, value] : keys) AppendTextKey(out, name, value, true);
        out += "[/";
        out += application;
        out += "]\r\n";
    }
    return out;
}

void AppendTextKey(std::string& out, const std::string& name, const ConfigValue& value,
                   bool withComments) {
    size_t start = 0;
    // Only comment lines ended by "\n" are written, each indented three spaces and ended with CR
    // LF; text after the last "\n" is dropped. With withComments false, none are written.
    for (size_t end = value.comments.find('\n'); withComments && end != std::string::npos;
         start = end + 1, end = value.comments.find('\n', start)) {
        out += "   ";
        out.append(value.comments, start, end - start);
        out += "\r\n";
    }
    WriteKey(out, name, value);
}

}  // namespace vorna
