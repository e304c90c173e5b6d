// Shared text operations; see conversions.h.
#include "platform/conversions.h"

namespace vorna {

std::string ToUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperAscii(c);
    return out;
}

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

bool HeaderMatches(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (UpperAscii(line[i]) != UpperAscii(name[i])) return false;
    }
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && HeaderMatches(a, b);
}

ExtractedAddress ExtractAddress(std::string_view field, size_t start, size_t nameCapacity,
                                size_t addressCapacity) {
    ExtractedAddress result;
    auto skipBlanks = [&field](size_t pos) {
        while (pos < field.size() && (field[pos] == ' ' || field[pos] == '\t')) ++pos;
        return pos;
    };
    size_t pos = skipBlanks(start);
    if (pos < field.size() && field[pos] == '"') {
        size_t close = field.find('"', pos + 1);
        if (close == std::string_view::npos) return result;
        pos = skipBlanks(close + 1);
    }
    if (pos > field.size()) pos = field.size();
    size_t open = field.find('<', pos);
    if (open != std::string_view::npos) {
        std::string_view name = field.substr(pos, open - pos);
        while (name.size() > 1 && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        result.displayName = std::string(name.substr(0, nameCapacity));
        size_t close = field.find('>', open + 1);
        if (close != std::string_view::npos) {
            result.address =
                std::string(field.substr(open + 1, close - open - 1).substr(0, addressCapacity));
            return result;
        }
    }
    std::string_view rest = field.substr(pos);
    size_t space = rest.find(' ');
    result.address = std::string(rest.substr(0, space).substr(0, addressCapacity));
    return result;
}

std::string FormatRightAligned(uint64_t number, size_t width) {
    std::string field(width, ' ');
    // Fill from the right; when digits remain for the first position, it becomes "*".
    size_t pos = width;
    while (pos > 0) {
        --pos;
        if (number < 10) {
            field[pos] = static_cast<char>('0' + number);
            break;
        }
        if (pos == 0) {
            field[pos] = '*';
            break;
        }
        field[pos] = static_cast<char>('0' + number % 10);
        number /= 10;
    }
    return field;
}

std::string FormatDecimal(uint64_t number, size_t capacity) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    std::string out;
    for (size_t i = n; i > 0 && out.size() < capacity; --i) out.push_back(digits[i - 1]);
    return out;
}

void AppendDecimal(uint64_t number, char* buffer, size_t capacity, size_t& position) {
    for (char c : FormatDecimal(number)) {
        if (position >= capacity) return;
        buffer[position++] = c;
    }
}

void AppendDecimal(uint64_t number, std::string& text) {
    text += FormatDecimal(number);
}

}  // namespace vorna
