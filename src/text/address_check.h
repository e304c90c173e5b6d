// The one check every address from outside passes before it may become a recipient, an
// envelope sender or a member: forward files and SMTP commands have no escaping, so a
// comma, a bracket or a control byte inside an address would smuggle in more.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorna {

inline constexpr size_t kAcceptableAddressLimit = 254;

// One "@", non-empty local part and domain, at most 254 characters, no blanks, control
// bytes or NUL, none of , ( ) < > ; " \ .
bool IsAcceptableAddress(std::string_view address);

}  // namespace vorna
