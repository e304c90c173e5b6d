// Shared text operations: header-name matching, case-blind comparison and the decimal
// number forms that callers' output depends on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr size_t kAddressCapacity = 256;

// Only the ASCII letters take part in case-blind comparison.
constexpr char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
constexpr char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
std::string ToUpperAscii(std::string_view text);
std::string ToLowerAscii(std::string_view text);

// True if line begins with name (which callers give with its colon), case-blind.
bool HeaderMatches(std::string_view line, std::string_view name);
// Same length and same characters, case-blind.
bool EqualsNoCase(std::string_view a, std::string_view b);

// The number right-aligned in exactly width characters; a number with more digits than
// width is written as "*" and its last width-1 digits.
std::string FormatRightAligned(uint64_t number, size_t width);
// The decimal digits; with a capacity, the leading digits that fit.
std::string FormatDecimal(uint64_t number, size_t capacity = 32);
// Writes the digits into buffer[position..capacity) and advances position; no terminator.
void AppendDecimal(uint64_t number, char* buffer, size_t capacity, size_t& position);
// Appends the digits to a string.
void AppendDecimal(uint64_t number, std::string& text);

}  // namespace vorna
