// The encodings of SMTP authentication and confirmation codes: Base64 (RFC 4648 alphabet,
// no line breaks), MD5 (RFC 1321), HMAC-MD5 (RFC 2104) and the hexadecimal digest form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest state, kept out of this header

namespace vorna {

inline constexpr size_t kDigestSize = 16;
inline constexpr size_t kDigestHexDigits = 32;

// The encoding of source in whole 4-character groups. A capacity (destination size in
// characters) too small for all of it cuts the input to 3 bytes per group that fits.
std::string Base64Encode(std::string_view source, size_t capacity = SIZE_MAX);

// The bytes of text. Characters outside the alphabet (blanks, CR, LF, ...) are skipped;
// decoding ends at "=", at a NUL or at the end. A final group of 2 or 3 characters gives
// 1 or 2 bytes, a final single character one byte. At most capacity bytes are given.
std::string Base64Decode(std::string_view text, size_t capacity = SIZE_MAX);

// One MD5 computation, from MD5Init to MD5Final; owns the crypto library's state.
class MD5Context {
  public:
    ~MD5Context();
    MD5Context(const MD5Context&) = delete;
    MD5Context& operator=(const MD5Context&) = delete;

  private:
    friend std::unique_ptr<MD5Context> MD5Init();
    friend void MD5Update(MD5Context& context, std::string_view bytes);
    friend void MD5Final(std::unique_ptr<MD5Context>& context, uint8_t digest[16]);
    MD5Context() = default;
    evp_md_ctx_st* state_ = nullptr;
};

std::unique_ptr<MD5Context> MD5Init();
// Adds bytes to the computation; no bytes, no change.
void MD5Update(MD5Context& context, std::string_view bytes);
// Finishes, delivers the digest and frees the context (context is empty afterwards). An
// empty context gives an all-zero digest.
void MD5Final(std::unique_ptr<MD5Context>& context, uint8_t digest[16]);

// Lower-case hexadecimal digits of the digest: all 32, or the first capacity of them.
std::string DigestToHex(const uint8_t digest[16], size_t capacity = 33);

// HMAC-MD5 of text under key (a key over 64 bytes is replaced by its MD5 digest).
void HMACMD5(std::string_view text, std::string_view key, uint8_t digest[16]);

}  // namespace vorna
