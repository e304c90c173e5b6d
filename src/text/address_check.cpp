// The address check; see address_check.h.
#include "text/address_check.h"

namespace vorna {

namespace {

bool IsForbidden(unsigned char c) {
    // Bytes 0x00 through 0x20 cover NUL, every control byte and the space; bytes from 0x80 up
    // pass.
    if (c <= 0x20 || c == 0x7F) return true;  // blanks, control bytes, NUL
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
    if (address.empty() || address.size() > kMaxAddressLength) return false;
    size_t at = address.find('@');
    // Refuses "@x", "a@" and text without "@"; the next line refuses a second "@", so exactly one
    // remains.
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    for (char c : address) {
        // The cast keeps bytes above 0x7F from comparing as negative, which would put them under
        // the 0x20 bound.
        if (IsForbidden(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace vorna
