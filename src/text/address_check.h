// The one address check: an address taken from mail or from the store is used as a
// recipient or envelope sender only when it passes, so no outsider's text can add a
// recipient to a forward file or a command to an SMTP dialogue.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorna {

inline constexpr size_t kMaxAddressLength = 254;

// One "@", non-empty local part and domain, at most 254 characters, no blanks, control
// bytes or NUL, none of , ( ) < > ; " \ .
bool IsAcceptableAddress(std::string_view address);

}  // namespace vorna
