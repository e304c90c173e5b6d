/*
 * Provides HMAC-SHA256 and a bit-packing codec that writes bytes as characters of a chosen width
 * and reads them back. BitsToText and TextToBits are inverses for the same width and alphabet.
 * TextToBits refuses text whose final spare bits are set, so each byte string has one accepted
 * spelling.
 */
#include "crypto/keyed_text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

namespace vorna {

std::array<unsigned char, 32> HmacSha256(std::string_view secret, std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned int made = 0;
    // If HMAC fails or gives a short output, the result is all zero.
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
             &made) == nullptr ||
        made != out.size())
        out.fill(0);
    return out;
}

std::string BitsToText(std::string_view bytes, const char* alphabet, int bitsPerCharacter) {
    const uint32_t mask = (1u << bitsPerCharacter) - 1;
    std::string text;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        // The 16-bit mask keeps the buffer from overflowing. Example with width 6: byte 0xFF emits
        // value 63 and leaves 2 bits. The closing character then gets (0xFF << 4) & 63, which is
        // 48.
        buffer = ((buffer << 8) | byte) & 0xFFFF;
        bits += 8;
        while (bits >= bitsPerCharacter) {
            text += alphabet[(buffer >> (bits - bitsPerCharacter)) & mask];
            bits -= bitsPerCharacter;
        }
    }
    if (bits > 0) text += alphabet[(buffer << (bitsPerCharacter - bits)) & mask];
    return text;
}

std::optional<std::string> TextToBits(std::string_view text, int (*valueOf)(char),
                                      int bitsPerCharacter) {
    std::string bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = valueOf(c);
        if (value < 0) return std::nullopt;
        buffer = ((buffer << bitsPerCharacter) | static_cast<uint32_t>(value)) & 0xFFFF;
        bits += bitsPerCharacter;
        if (bits >= 8) {
            bytes += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    // The bits left below a byte must be zero. Example with width 6: two characters give 12 bits,
    // which is one byte, and the last 4 bits must be 0.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return bytes;
}

}  // namespace vorna
