// DKIM signatures (RFC 6376, Ed25519-SHA256 after RFC 8463) of outgoing messages:
// relaxed/relaxed canonicalisation here, the hashes and signatures through OpenSSL; the
// header fields of kDkimSignedFields that are present, and the over-signed ones named once
// more, so nobody can add such a field later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

enum class DkimAlgorithm : uint8_t { kRsaSha256, kEd25519Sha256 };
const char* DkimAlgorithmName(DkimAlgorithm algorithm);  // "rsa-sha256", "ed25519-sha256"

struct DkimSigningKey {
    std::string domain;
    std::string selector;
    DkimAlgorithm algorithm = DkimAlgorithm::kRsaSha256;
    std::string privateKeyPem;  // a secret: never logged nor shown
};

// The smallest RSA key that signs: shorter ones are refused by receivers (RFC 8301).
inline constexpr int kSmallestRsaKeyBits = 1024;

// Reads a PEM private key (RSA of kSmallestRsaKeyBits or more, or Ed25519) for domain and
// selector. Returns nothing, with problem, when the file cannot be read or holds no such key.
[[nodiscard]] std::optional<DkimSigningKey> ReadDkimKey(std::string_view path,
                                                        std::string_view domain,
                                                        std::string_view selector,
                                                        std::string& problem);

// The fields signed when present, in the order the signature lists them.
extern const char* const kDkimSignedFields[];
// The fields named once more than they are present.
extern const char* const kDkimOverSignedFields[];

// Signs one message with each key: the whole message is fed in pieces (line ends CR LF or
// LF), then Finish gives the DKIM-Signature fields, one per key in key order, each ending
// CR LF, to be put before the message's first header field.
class DkimSigner {
  public:
    explicit DkimSigner(const std::vector<DkimSigningKey>& keys);
    ~DkimSigner();
    DkimSigner(const DkimSigner&) = delete;
    DkimSigner& operator=(const DkimSigner&) = delete;

    // False once a key could not start or a piece was refused; problem says why.
    [[nodiscard]] bool Feed(std::string_view bytes);
    [[nodiscard]] std::optional<std::string> Finish();
    // For a header that differs by recipient: after the whole message is fed, FinishBody
    // hashes the body's end once; each SignWith then signs the message as if the header
    // fields of leadingFields (each ending CR LF) stood before its own. SignWith may be
    // called from several threads at once.
    [[nodiscard]] bool FinishBody();
    [[nodiscard]] std::optional<std::string> SignWith(std::string_view leadingFields,
                                                      std::string* problem) const;
    const std::string& Problem() const { return problem_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string problem_;
};

// The relaxed canonical forms (RFC 6376 section 3.4.2 and 3.4.4): of one header field (its
// lines joined, without the last line end) as "name:value" without CR LF, and of a whole
// body. Line ends may be CR LF or LF.
std::string RelaxedHeaderField(std::string_view field);
std::string RelaxedBody(std::string_view body);

}  // namespace vorna
