// DKIM key pairs: new keys for "vornactl dkim newkey", the public key record to publish,
// and the comparison of a key with what DNS publishes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/dkim_signer.h"

namespace vorna {

inline constexpr int kNewRsaKeyBits = 2048;

// A new private key in PEM, or nothing with problem.
[[nodiscard]] std::optional<std::string> NewDkimPrivateKey(DkimAlgorithm algorithm,
                                                           std::string& problem);

// "v=DKIM1; k=rsa; p=..." (or k=ed25519) for the private key in PEM; empty when it holds no
// key DKIM signs with.
std::string DkimPublicRecord(std::string_view privateKeyPem);

// The record in zone-file form: SELECTOR._domainkey.DOMAIN. IN TXT "..." with the text cut
// into quoted strings of at most 255 octets.
std::string DkimZoneLine(std::string_view domain, std::string_view selector,
                         std::string_view record);
// SELECTOR._domainkey.DOMAIN, the name the record is published under.
std::string DkimRecordName(std::string_view domain, std::string_view selector);

// Whether a published TXT record carries the public key of the private key (its k= and
// p= tags); why not in problem.
[[nodiscard]] bool DkimRecordMatches(std::string_view published, std::string_view privateKeyPem,
                                     std::string& problem);

}  // namespace vorna
