// Random text; see random_text.h.
#include "crypto/random_text.h"

#include <openssl/rand.h>

#include <vector>

namespace vorna {

std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    // A request for zero bytes and a failed RAND_bytes both return empty text, so callers cannot
    // tell them apart.
    if (bytes == 0 || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes);
    for (unsigned char b : raw) {
        // High nibble first: byte 0xA5 becomes "a5".
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

}  // namespace vorna
