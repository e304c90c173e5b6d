// Keyed per-recipient return paths: LIST-bounces+TOKEN@domain, where TOKEN names the post
// and the member (by a fingerprint of the address) and carries an HMAC with the list
// server's secret, so that a forged report names nobody. The token has a fixed length
// whatever the member's address, and only letters and digits (base32, any case).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr size_t kBounceTokenLength = 29;  // 18 bytes in base32

struct BounceToken {
    uint32_t post = 0;
    uint64_t memberFingerprint = 0;  // 48 bits
};

// The fingerprint of an address, without regard to case.
uint64_t MemberFingerprint(std::string_view address);

std::string MakeBounceToken(std::string_view secret, uint32_t post, std::string_view member);
// The post and fingerprint when the token is whole and its HMAC is right; else nothing.
std::optional<BounceToken> ReadBounceToken(std::string_view secret, std::string_view token);
// A keyed check of any text with the same secret: the first kKeyedTagBytes of its
// HMAC-SHA256 in base32 (lower case, kKeyedTagLength characters).
inline constexpr size_t kKeyedTagBytes = 10;
inline constexpr size_t kKeyedTagLength = 16;
std::string KeyedTag(std::string_view secret, std::string_view data);
// Two tags are the same (without regard to case), compared in constant time.
bool SameKeyedTag(std::string_view a, std::string_view b);

// The token was made for this member.
bool TokenNamesMember(const BounceToken& token, std::string_view member);

}  // namespace vorna
