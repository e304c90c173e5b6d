// Keyed return paths; see bounce_token.h. Layout before base32: the post (4 bytes), the
// member's fingerprint (6 bytes), then the first 8 bytes of HMAC-SHA256 over both.
#include "crypto/bounce_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "crypto/keyed_text.h"

namespace vorna {

namespace {

// Makes and reads fixed-length return-path tokens for bounces. An 18-byte record holds a post
// number, a 48-bit fingerprint of the member's address and a cut HMAC over both, and it is written
// in lower-case base32. Reading decodes the base32, computes the HMAC again with the same secret
// and compares it in constant time before the fields are taken out. The same HMAC and base32
// helpers also make short keyed tags over any text, and those tags are compared without regard to
// case.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
// The payload is 4 bytes of post and 6 bytes of fingerprint; the MAC follows it at offset 10.
constexpr size_t kPayload = 10;
constexpr size_t kMac = 8;
using Raw = std::array<unsigned char, kPayload + kMac>;

// HMAC-SHA256 of the bytes, cut to the first size bytes (all zero if it failed).
template <size_t size>
std::array<unsigned char, size> MacOf(std::string_view secret, const unsigned char* payload,
                                      size_t length) {
    static_assert(size <= 32);
    std::array<unsigned char, 32> full =
        HmacSha256(secret, std::string_view(reinterpret_cast<const char*>(payload), length));
    // The 32-byte HMAC is cut down to its first size bytes.
    std::array<unsigned char, size> mac{};
    std::copy(full.begin(), full.begin() + size, mac.begin());
    return mac;
}

std::array<unsigned char, kMac> MacOf(std::string_view secret, const unsigned char* payload) {
    return MacOf<kMac>(secret, payload, kPayload);
}

template <size_t size>
std::string Base32(const std::array<unsigned char, size>& raw) {
    return BitsToText(std::string_view(reinterpret_cast<const char*>(raw.data()), size), kAlphabet,
                      5);
}

// Accepts upper and lower case, so a return path whose case was changed on the way still decodes;
// any other character gives -1 and makes the decode fail.
int Base32Value(char c) {
    return c >= 'a' && c <= 'z'   ? c - 'a'
           : c >= 'A' && c <= 'Z' ? c - 'A'
           : c >= '2' && c <= '7' ? c - '2' + 26
                                  : -1;
}

std::optional<Raw> FromBase32(std::string_view text) {
    // 18 bytes are 144 bits, which need 29 five-bit characters (28.8, rounded up); any other
    // length is refused before decoding.
    if (text.size() != kBounceTokenLength) return std::nullopt;
    std::optional<std::string> bytes = TextToBits(text, Base32Value, 5);
    Raw raw{};
    // The decode must give exactly the 18 bytes of the record.
    if (!bytes || bytes->size() != raw.size()) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), raw.begin());
    return raw;
}

}  // namespace

// The address is lower-cased in ASCII only and hashed with SHA-256; the first 6 bytes, read
// big-endian, give a 48-bit value. A digest failure gives 0.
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

// The post is stored big-endian: post 0x01020304 fills bytes 0 to 3 with 01 02 03 04. The
// fingerprint's 6 bytes follow, most significant first, from shift 40 down to 0.
std::string MakeBounceToken(std::string_view secret, uint32_t post, std::string_view member) {
    Raw raw{};
    for (int i = 0; i < 4; ++i)
        raw[static_cast<size_t>(i)] = static_cast<unsigned char>(post >> (24 - 8 * i));
    uint64_t fingerprint = MemberFingerprint(member);
    for (int i = 0; i < 6; ++i)
        raw[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(fingerprint >> (40 - 8 * i));
    // The MAC covers only the first 10 bytes, the payload, and fills the last 8.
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
    // Rebuilds the values in the same big-endian order that MakeBounceToken wrote them.
    for (int i = 0; i < 4; ++i) read.post = (read.post << 8) | (*raw)[static_cast<size_t>(i)];
    for (int i = 0; i < 6; ++i)
        read.memberFingerprint = (read.memberFingerprint << 8) | (*raw)[4 + static_cast<size_t>(i)];
    return read;
}

// 10 bytes of HMAC are 80 bits, exactly 16 base32 characters.
std::string KeyedTag(std::string_view secret, std::string_view data) {
    return Base32(MacOf<kKeyedTagBytes>(secret, reinterpret_cast<const unsigned char*>(data.data()),
                                        data.size()));
}

bool SameKeyedTag(std::string_view a, std::string_view b) {
    // Tags of different length, or empty ones, never match. Copies are lower-cased first, so a tag
    // whose case was changed on the way still compares equal.
    if (a.size() != b.size() || a.empty()) return false;
    std::string lowerA(a), lowerB(b);
    for (std::string* text : {&lowerA, &lowerB})
        for (char& c : *text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return CRYPTO_memcmp(lowerA.data(), lowerB.data(), lowerA.size()) == 0;
}

// Only the 48-bit fingerprints are compared, so the address is matched without regard to case.
bool TokenNamesMember(const BounceToken& token, std::string_view member) {
    return token.memberFingerprint == MemberFingerprint(member);
}

}  // namespace vorna
