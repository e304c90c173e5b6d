// The pieces every keyed token is made of: HMAC-SHA256 through OpenSSL, and bytes written
// as text of a few bits a character (base32 for return paths, base64url for links), each
// token with exactly one spelling.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// HMAC-SHA256 of the data under the secret; all zero when OpenSSL fails.
std::array<unsigned char, 32> HmacSha256(std::string_view secret, std::string_view data);

// The bytes as text of bitsPerCharacter bits a character from the alphabet, most
// significant bits first, without padding; the last character's spare bits are zero.
std::string BitsToText(std::string_view bytes, const char* alphabet, int bitsPerCharacter);
// The inverse: nothing when a character has no value (valueOf gives -1) or the last
// character's spare bits are not zero, so that any altered character is refused.
std::optional<std::string> TextToBits(std::string_view text, int (*valueOf)(char),
                                      int bitsPerCharacter);

}  // namespace vorna
