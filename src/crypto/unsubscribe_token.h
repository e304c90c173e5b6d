// Keyed one-click unsubscribe tokens (RFC 8058 links): the token names the list and the
// member in itself, with the id of the key that made it and an HMAC-SHA256 with the list
// server's secret, so the web side checks it without any look-up and a forged or altered
// token names nobody. Only URL-safe characters ([A-Za-z0-9_-], base64url without padding).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// A list name or address longer than this makes no token.
inline constexpr size_t kUnsubscribeNameLimit = 256;
// Longer text is no token (it is never read).
inline constexpr size_t kUnsubscribeTokenLimit = 1024;

struct UnsubscribeToken {
    std::string list;
    std::string address;
};

// Empty when the secret is empty or a name is empty, too long or holds a NUL.
std::string MakeUnsubscribeToken(std::string_view secret, std::string_view list,
                                 std::string_view address);

enum class UnsubscribeTokenCheck : uint8_t {
    kGood,
    kMalformed,  // not a token's form
    kOtherKey,   // made with another secret (one rotated since): refused
    kForged,     // its HMAC is wrong
};
// The list and member when the token is whole, of this secret's key, and its HMAC right.
std::optional<UnsubscribeToken> ReadUnsubscribeToken(std::string_view secret,
                                                     std::string_view token,
                                                     UnsubscribeTokenCheck* check = nullptr);

// The id of the key a secret makes tokens with (derived from the secret itself).
std::string UnsubscribeKeyId(std::string_view secret);

}  // namespace vorna
