// The address check; see address_check.h.
#include "text/address_check.h"

namespace vorna {

namespace {

bool IsForbidden(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;  // NUL, control bytes and blanks
    switch (c) {
        case ',':
        case '(':
        case ')':
        case '<':
        case '>':
        case ';':
        case '"':
        case '\\':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool IsAcceptableAddress(std::string_view address) {
    if (address.empty() || address.size() > kAcceptableAddressLimit) return false;
    size_t at = std::string_view::npos;
    for (size_t i = 0; i < address.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(address[i]);
        if (IsForbidden(c)) return false;
        if (c == '@') {
            if (at != std::string_view::npos) return false;
            at = i;
        }
    }
    return at != std::string_view::npos && at > 0 && at + 1 < address.size();
}

}  // namespace vorna
