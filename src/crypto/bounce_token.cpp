// Keyed return paths; see bounce_token.h. Layout before base32: the post (4 bytes), the
// member's fingerprint (6 bytes), then the first 8 bytes of HMAC-SHA256 over both.
#include "crypto/bounce_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace vorna {

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t kPayload = 10;
constexpr size_t kMac = 8;
using Raw = std::array<unsigned char, kPayload + kMac>;

// HMAC-SHA256 of the bytes, cut to the first size bytes (all zero if it failed).
template <size_t size>
std::array<unsigned char, size> MacOf(std::string_view secret, const unsigned char* payload,
                                      size_t length) {
    static_assert(size <= 32);
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int made = 0;
    std::array<unsigned char, size> mac{};
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), payload, length, full,
             &made) != nullptr &&
        made >= size)
        std::copy(full, full + size, mac.begin());
    return mac;
}

std::array<unsigned char, kMac> MacOf(std::string_view secret, const unsigned char* payload) {
    return MacOf<kMac>(secret, payload, kPayload);
}

template <size_t size>
std::string Base32(const std::array<unsigned char, size>& raw) {
    std::string text;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : raw) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            text += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) text += kAlphabet[(buffer << (5 - bits)) & 31];
    return text;
}

std::optional<Raw> FromBase32(std::string_view text) {
    if (text.size() != kBounceTokenLength) return std::nullopt;
    Raw raw{};
    uint32_t buffer = 0;
    int bits = 0;
    size_t out = 0;
    for (char c : text) {
        int value = c >= 'a' && c <= 'z'   ? c - 'a'
                    : c >= 'A' && c <= 'Z' ? c - 'A'
                    : c >= '2' && c <= '7' ? c - '2' + 26
                                           : -1;
        if (value < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            if (out < raw.size())
                raw[out++] = static_cast<unsigned char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    // The last character's spare bits are zero in every token made here.
    if (out != raw.size() || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return raw;
}

}  // namespace

uint64_t MemberFingerprint(std::string_view address) {
    std::string lower(address);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(lower.data(), lower.size(), hash, &length, EVP_sha256(), nullptr) != 1) return 0;
    uint64_t fingerprint = 0;
    for (int i = 0; i < 6; ++i) fingerprint = (fingerprint << 8) | hash[i];
    return fingerprint;
}

std::string MakeBounceToken(std::string_view secret, uint32_t post, std::string_view member) {
    Raw raw{};
    for (int i = 0; i < 4; ++i)
        raw[static_cast<size_t>(i)] = static_cast<unsigned char>(post >> (24 - 8 * i));
    uint64_t fingerprint = MemberFingerprint(member);
    for (int i = 0; i < 6; ++i)
        raw[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(fingerprint >> (40 - 8 * i));
    std::array<unsigned char, kMac> mac = MacOf(secret, raw.data());
    std::copy(mac.begin(), mac.end(), raw.begin() + kPayload);
    return Base32(raw);
}

std::optional<BounceToken> ReadBounceToken(std::string_view secret, std::string_view token) {
    std::optional<Raw> raw = FromBase32(token);
    if (!raw) return std::nullopt;
    std::array<unsigned char, kMac> mac = MacOf(secret, raw->data());
    // Compared in constant time: the check must not tell how much of a guess was right.
    if (CRYPTO_memcmp(mac.data(), raw->data() + kPayload, kMac) != 0) return std::nullopt;
    BounceToken read;
    for (int i = 0; i < 4; ++i) read.post = (read.post << 8) | (*raw)[static_cast<size_t>(i)];
    for (int i = 0; i < 6; ++i)
        read.memberFingerprint = (read.memberFingerprint << 8) | (*raw)[4 + static_cast<size_t>(i)];
    return read;
}

std::string KeyedTag(std::string_view secret, std::string_view data) {
    return Base32(MacOf<kKeyedTagBytes>(secret, reinterpret_cast<const unsigned char*>(data.data()),
                                        data.size()));
}

bool SameKeyedTag(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    std::string lowerA(a), lowerB(b);
    for (std::string* text : {&lowerA, &lowerB})
        for (char& c : *text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return CRYPTO_memcmp(lowerA.data(), lowerB.data(), lowerA.size()) == 0;
}

bool TokenNamesMember(const BounceToken& token, std::string_view member) {
    return token.memberFingerprint == MemberFingerprint(member);
}

}  // namespace vorna
