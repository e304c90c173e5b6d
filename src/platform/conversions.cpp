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
        // Only the first name.size() characters are compared, so a longer line still matches, and
        // an empty name matches any line.
        if (UpperAscii(line[i]) != UpperAscii(name[i])) return false;
    }
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The size check turns the prefix test into whole-string equality.
    return a.size() == b.size() && HeaderMatches(a, b);
}

std::string FormatRightAligned(uint64_t number, size_t width) {
    std::string field(width, ' ');
    // Fill from the right; when digits remain for the first position, it becomes "*".
    size_t pos = width;
    // The loop writes from the right. For example, 12345 in width 3 puts '5' at 2 and '4' at 1,
    // then reaches position 0 with digits left and writes "*45". The value 7 in width 3 gives "
    // 7", and width 0 gives "".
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
    // do/while makes zero yield "0"; 24 slots exceed the 20 digits of the largest uint64_t.
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    std::string out;
    // Digits are stored backwards, so reading from n down restores their order; capacity 3 turns
    // 12345 into "123", capacity 0 into "".
    for (size_t i = n; i > 0 && out.size() < capacity; --i) out.push_back(digits[i - 1]);
    return out;
}

void AppendDecimal(uint64_t number, char* buffer, size_t capacity, size_t& position) {
    // Stops silently at capacity, so a number that does not fit is cut to its leading digits.
    for (char c : FormatDecimal(number)) {
        if (position >= capacity) return;
        buffer[position++] = c;
    }
}

void AppendDecimal(uint64_t number, std::string& text) {
    text += FormatDecimal(number);
}

}  // namespace vorna
