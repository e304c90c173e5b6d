// Base64, MD5, HMAC-MD5 and the hexadecimal digest form; see encodings.h. MD5 and HMAC
// come from OpenSSL; a library without MD5 is a broken installation and stops the process,
// since a wrong digest would silently fail every login and confirmation.
#include "transport/encodings.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>

#include "platform/tasks.h"

namespace vorna {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPadding = '=';
// Marks the table entries of bytes outside the alphabet; no real value reaches it, since alphabet
// values stop at 63.
constexpr uint8_t kNotInAlphabet = 0xFF;

// Built at compile time: all 256 entries start as kNotInAlphabet, then each alphabet character's
// entry gets its index, so decoding costs one lookup per character.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (uint8_t& entry : table) entry = kNotInAlphabet;
    for (uint8_t value = 0; value < 64; ++value)
        table[static_cast<uint8_t>(kAlphabet[value])] = value;
    return table;
}
constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view source, size_t capacity) {
    // Each group of 4 characters carries 3 bytes, so needed is the byte count divided by 3 and
    // rounded up; when capacity fits fewer groups, only 3 bytes per fitting group are encoded.
    // Example: capacity 8 and 7 bytes give groups 2 and needed 3, so the first 6 bytes become 8
    // characters.
    size_t groups = capacity / 4;
    size_t needed = source.size() / 3 + (source.size() % 3 != 0 ? 1 : 0);
    if (groups < needed) source = source.substr(0, 3 * groups);
    std::string out;
    out.reserve((source.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= source.size(); i += 3) {
        // Three bytes make a 24-bit value, cut into four 6-bit indexes from the top down.
        uint32_t value = static_cast<uint8_t>(source[i]) << 16 |
                         static_cast<uint8_t>(source[i + 1]) << 8 |
                         static_cast<uint8_t>(source[i + 2]);
        out += kAlphabet[value >> 18];
        out += kAlphabet[(value >> 12) & 63];
        out += kAlphabet[(value >> 6) & 63];
        out += kAlphabet[value & 63];
    }
    size_t rest = source.size() - i;
    // One byte left: its 8 bits fill the first index and the top 2 bits of the second, whose low 4
    // bits are 0, and two pads finish the group.
    if (rest == 1) {
        uint8_t b0 = static_cast<uint8_t>(source[i]);
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[(b0 & 3) << 4];
        out += kPadding;
        out += kPadding;
    } else if (rest == 2) {
        uint8_t b0 = static_cast<uint8_t>(source[i]);
        uint8_t b1 = static_cast<uint8_t>(source[i + 1]);
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += kAlphabet[(b1 & 15) << 2];
        out += kPadding;
    }
    return out;
}

std::string Base64Decode(std::string_view text, size_t capacity) {
    std::string out;
    uint32_t group = 0;
    int counted = 0;
    // put drops bytes once capacity is reached and keeps only the low 8 bits, since group >> 8 and
    // group still hold the bits of the earlier bytes.
    auto put = [&out, capacity](uint32_t byte) {
        if (out.size() < capacity) out += static_cast<char>(byte & 0xFF);
    };
    for (char c : text) {
        if (c == kPadding || c == '\0' || out.size() >= capacity) break;
        uint8_t value = kDecodeTable[static_cast<uint8_t>(c)];
        if (value == kNotInAlphabet) continue;
        // Each character adds 6 bits; after four, the 24 bits are three whole bytes.
        group = group << 6 | value;
        if (++counted == 4) {
            put(group >> 16);
            put(group >> 8);
            put(group);
            group = 0;
            counted = 0;
        }
    }
    // A short final group: the missing characters count as 0.
    if (counted > 0) {
        // Shifting left fills in the missing characters as zero bits. Example: "QQ" (16 and 16)
        // makes group 1040, shifted by 12 to 4259840, whose top byte is 65, 'A'.
        group <<= 6 * (4 - counted);
        put(group >> 16);
        // Three characters hold 18 bits, enough for two bytes; one or two characters give only the
        // first.
        if (counted == 3) put(group >> 8);
    }
    return out;
}

MD5Context::~MD5Context() {
    if (state_ != nullptr) EVP_MD_CTX_free(state_);
}

std::unique_ptr<MD5Context> MD5Init() {
    std::unique_ptr<MD5Context> context(new MD5Context());
    context->state_ = EVP_MD_CTX_new();
    if (context->state_ == nullptr || EVP_DigestInit_ex(context->state_, EVP_md5(), nullptr) != 1)
        FatalError("The crypto library offers no MD5");
    return context;
}

void MD5Update(MD5Context& context, std::string_view bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context.state_, bytes.data(), bytes.size()) != 1)
        FatalError("MD5 computation failed");
}

void MD5Final(std::unique_ptr<MD5Context>& context, uint8_t digest[16]) {
    // Zeroed first, so an empty context, which returns at once, still leaves a defined digest.
    std::memset(digest, 0, kDigestSize);
    if (!context) return;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context->state_, digest, &length) != 1 || length != kDigestSize)
        FatalError("MD5 computation failed");
    context.reset();  // EVP_MD_CTX_free clears the state before freeing it
}

std::string DigestToHex(const uint8_t digest[16], size_t capacity) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // capacity is checked before each digit, so a capacity of 5 gives both digits of the first two
    // bytes and only the high digit of the third.
    for (size_t i = 0; i < kDigestSize && out.size() < capacity; ++i) {
        out += kDigits[digest[i] >> 4];
        if (out.size() < capacity) out += kDigits[digest[i] & 15];
    }
    return out;
}

void HMACMD5(std::string_view text, std::string_view key, uint8_t digest[16]) {
    constexpr size_t kBlockSize = 64;
    // Declared outside the branch because key may be left viewing it until the HMAC call.
    uint8_t keyDigest[kDigestSize];
    if (key.size() > kBlockSize) {
        std::unique_ptr<MD5Context> context = MD5Init();
        MD5Update(*context, key);
        MD5Final(context, keyDigest);
        key = std::string_view(reinterpret_cast<const char*>(keyDigest), kDigestSize);
    }
    static const char kNoKey = 0;  // OpenSSL reads a null key as "keep the old one"
    const void* keyBytes = key.empty() ? &kNoKey : key.data();
    unsigned int length = 0;
    if (HMAC(EVP_md5(), keyBytes, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
             &length) == nullptr ||
        length != kDigestSize)
        FatalError("HMAC-MD5 computation failed");
}

}  // namespace vorna
