// The request target taken apart safely: path segments decoded one by one, and anything
// that could make a segment mean a place it does not name refused outright ("." and "..",
// an encoded or back slash, NUL and other control characters, bad escapes or UTF-8).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna {

inline constexpr size_t kLongestTarget = 2048;

struct RequestTarget {
    std::vector<std::string> segments;  // decoded; never empty strings, ".", ".."
    bool trailingSlash = false;
    std::vector<std::pair<std::string, std::string>> query;  // decoded ("+" is a blank)
};

// False, with the reason, when the target is none a page could answer safely.
[[nodiscard]] bool ParseRequestTarget(std::string_view target, RequestTarget& out,
                                      std::string& problem);

// application/x-www-form-urlencoded (a form's body, a query): the pairs, decoded. False
// when an escape or the UTF-8 is bad, or a value holds a control character.
[[nodiscard]] bool ParseFormText(std::string_view text,
                                 std::vector<std::pair<std::string, std::string>>& pairs);

// The first value of the name, or "".
std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& pairs,
                    std::string_view name);

// A path segment or query value for a link: everything but unreserved characters escaped.
std::string EscapeUrlComponent(std::string_view text);

// The text is whole UTF-8 (no over-long forms, no surrogates).
bool IsValidUtf8(std::string_view text);

}  // namespace vorna
