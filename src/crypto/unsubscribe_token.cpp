// One-click unsubscribe tokens; see unsubscribe_token.h. Layout before base64url: the key
// id (4 bytes), the first 16 bytes of HMAC-SHA256 over a purpose label, the key id and the
// payload, then the payload itself: the list, a NUL, the member's address.
#include "crypto/unsubscribe_token.h"

#include <openssl/crypto.h>

#include <array>

#include "crypto/keyed_text.h"

namespace vorna {

namespace {

constexpr size_t kKeyIdBytes = 4;
constexpr size_t kMacBytes = 16;  // 128 bits
constexpr size_t kFixed = kKeyIdBytes + kMacBytes;
// Keeps these HMACs apart from every other use of the same secret.
constexpr std::string_view kPurpose{"vorna one-click unsubscribe\0", 28};
constexpr std::string_view kKeyIdPurpose{"vorna key id\0", 13};
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Raw = std::string;

Raw KeyId(std::string_view secret) {
    std::array<unsigned char, 32> mac = HmacSha256(secret, kKeyIdPurpose);
    return Raw(reinterpret_cast<const char*>(mac.data()), kKeyIdBytes);
}

Raw MacOf(std::string_view secret, std::string_view keyId, std::string_view payload) {
    std::string data(kPurpose);
    data.append(keyId);
    data.append(payload);
    std::array<unsigned char, 32> mac = HmacSha256(secret, data);
    return Raw(reinterpret_cast<const char*>(mac.data()), kMacBytes);
}

std::string Base64Url(std::string_view raw) {
    return BitsToText(raw, kAlphabet, 6);
}

int SextetOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict: only the alphabet, no padding, and the spare bits of the last character zero, so
// that each token has exactly one spelling and any altered character is refused.
std::optional<Raw> FromBase64Url(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    return TextToBits(text, SextetOf, 6);
}

}  // namespace

std::string UnsubscribeKeyId(std::string_view secret) {
    return Base64Url(KeyId(secret));
}

std::string MakeUnsubscribeToken(std::string_view secret, std::string_view list,
                                 std::string_view address) {
    if (secret.empty() || list.empty() || address.empty() || list.size() > kUnsubscribeNameLimit ||
        address.size() > kUnsubscribeNameLimit || list.find('\0') != std::string_view::npos ||
        address.find('\0') != std::string_view::npos)
        return {};
    std::string payload(list);
    payload += '\0';
    payload.append(address);
    Raw keyId = KeyId(secret);
    return Base64Url(keyId + MacOf(secret, keyId, payload) + payload);
}

std::optional<UnsubscribeToken> ReadUnsubscribeToken(std::string_view secret,
                                                     std::string_view token,
                                                     UnsubscribeTokenCheck* check) {
    auto refuse = [check](UnsubscribeTokenCheck why) -> std::optional<UnsubscribeToken> {
        if (check != nullptr) *check = why;
        return std::nullopt;
    };
    if (secret.empty() || token.size() > kUnsubscribeTokenLimit)
        return refuse(UnsubscribeTokenCheck::kMalformed);
    std::optional<Raw> raw = FromBase64Url(token);
    if (!raw || raw->size() < kFixed + 3) return refuse(UnsubscribeTokenCheck::kMalformed);
    std::string_view keyId = std::string_view(*raw).substr(0, kKeyIdBytes);
    std::string_view mac = std::string_view(*raw).substr(kKeyIdBytes, kMacBytes);
    std::string_view payload = std::string_view(*raw).substr(kFixed);
    // A rotated secret: said as such, never read as this key's.
    if (keyId != KeyId(secret)) return refuse(UnsubscribeTokenCheck::kOtherKey);
    Raw expected = MacOf(secret, keyId, payload);
    // Constant time: the check must not tell how much of a guess was right.
    if (CRYPTO_memcmp(expected.data(), mac.data(), kMacBytes) != 0)
        return refuse(UnsubscribeTokenCheck::kForged);
    size_t nul = payload.find('\0');
    if (nul == 0 || nul == std::string_view::npos || nul + 1 >= payload.size() ||
        payload.find('\0', nul + 1) != std::string_view::npos)
        return refuse(UnsubscribeTokenCheck::kMalformed);
    if (check != nullptr) *check = UnsubscribeTokenCheck::kGood;
    return UnsubscribeToken{std::string(payload.substr(0, nul)),
                            std::string(payload.substr(nul + 1))};
}

}  // namespace vorna
