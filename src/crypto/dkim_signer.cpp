// DKIM signing; see dkim_signer.h. The header block is kept until its end (it is small
// and the fields are chosen from the bottom up); the body is canonicalised and hashed as it
// comes, so a message of any size is read once.
#include "crypto/dkim_signer.h"

#include <openssl/evp.h>

#include <chrono>

#include "crypto/openssl_handles.h"
#include "platform/conversions.h"
#include "platform/files.h"

namespace vorna {

using crypto_detail::Base64;
using crypto_detail::KeyFromPem;
using crypto_detail::Pkey;

// The signable field names, ended by nullptr. A name is copied into h= in the spelling given here,
// not as the message spells it, and h= follows the order the fields stand in the message, not the
// order of this array.
const char* const kDkimSignedFields[] = {"From",
                                         "Sender",
                                         "Reply-To",
                                         "To",
                                         "Cc",
                                         "Subject",
                                         "Date",
                                         "Message-ID",
                                         "In-Reply-To",
                                         "References",
                                         "MIME-Version",
                                         "Content-Type",
                                         "Content-Transfer-Encoding",
                                         "List-Id",
                                         "List-Help",
                                         "List-Unsubscribe",
                                         "List-Unsubscribe-Post",
                                         "List-Subscribe",
                                         "List-Post",
                                         "List-Owner",
                                         "List-Archive",
                                         nullptr};
// Each name here is added to h= once more after the present fields, also ended by nullptr. That
// extra entry matches no field when the signature is made, so it signs an absent field, and a
// field of that name added later fails verification.
const char* const kDkimOverSignedFields[] = {"From",
                                             "Subject",
                                             "To",
                                             "Cc",
                                             "List-Id",
                                             "List-Help",
                                             "List-Unsubscribe",
                                             "List-Unsubscribe-Post",
                                             "List-Subscribe",
                                             "List-Post",
                                             "List-Owner",
                                             "List-Archive",
                                             nullptr};

namespace {

// A header block larger than this is not signed (the message goes out unsigned).
constexpr size_t kLargestSignedHeader = 4 * 1024 * 1024;
// The b= value is folded into pieces of this many Base64 characters.
constexpr size_t kSignatureLineWidth = 64;

// Deleter that lets a unique_ptr own an EVP_MD_CTX.
struct MdFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, MdFree>;

// Only space and tab count as blanks; CR and LF are handled by each caller.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// One body line, relaxed: blank runs become one space, blanks at the end go.
std::string RelaxedLine(std::string_view line) {
    // Example: "a \t b  " becomes "a b". Leading blanks become one space, so " x" stays " x"; only
    // trailing blanks are dropped.
    std::string out;
    out.reserve(line.size());
    bool blank = false;
    for (char c : line) {
        if (IsBlank(c)) {
            blank = true;
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// The relaxed body line by line: empty lines wait until text follows them, so that those at
// the end are dropped (RFC 6376 section 3.4.4).
class RelaxedBodyLines {
  public:
    // The canonical bytes one line (without its end) adds: none for an empty line held back.
    std::string Take(std::string_view line) {
        // A line that is empty after relaxing, including one of only blanks, is counted and not
        // emitted. Example: lines "a", "", "", "b" give "a\r\n", "", "", then "\r\n\r\nb\r\n".
        // Empty lines that no text follows are never emitted.
        std::string relaxed = RelaxedLine(line);
        if (relaxed.empty()) {
            ++emptyLines_;
            return {};
        }
        std::string bytes;
        // Releases the held-back empty lines, one CR LF each, before the text that ends them.
        for (; emptyLines_ > 0; --emptyLines_) bytes += "\r\n";
        return bytes + relaxed + "\r\n";
    }

  private:
    // Number of empty lines seen since the last line with text.
    size_t emptyLines_ = 0;
};

// The name of a field (before its colon, blanks cut).
std::string_view FieldName(std::string_view field) {
    // Without a colon the name is empty. Trailing blanks are cut but leading ones are not.
    size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon == std::string_view::npos ? 0 : colon);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    return name;
}

}  // namespace

// Example: "Subject : Hi  \r\n\tthere " gives "subject:Hi there". The name is trimmed and
// lower-cased, CR LF are dropped, the blank run between "Hi" and "there" becomes one space, and
// the outer blanks go.
std::string RelaxedHeaderField(std::string_view field) {
    size_t colon = field.find(':');
    // A field without a colon canonicalises to the empty string.
    if (colon == std::string_view::npos) return {};
    std::string out;
    for (char c : FieldName(field)) out += LowerAscii(c);
    out += ':';
    // Unfolded (line ends dropped), blank runs as one space, none at either end.
    bool blank = false;
    bool valueStarted = false;
    for (char c : field.substr(colon + 1)) {
        if (c == '\r' || c == '\n') continue;
        if (IsBlank(c)) {
            blank = true;
            continue;
        }
        // A space is added only between two pieces of value text, so blanks before the first
        // character and after the last never appear.
        if (blank && valueStarted) out += ' ';
        blank = false;
        valueStarted = true;
        out += c;
    }
    return out;
}

// Splits on LF and drops one CR before it. A final piece without an LF is still a line, and a body
// that ends in LF adds no extra empty line. Example: "a\n\n" gives "a\r\n".
std::string RelaxedBody(std::string_view body) {
    std::string out;
    RelaxedBodyLines lines;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        std::string_view line =
            body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += lines.Take(line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return out;
}

// Any value other than kEd25519Sha256 is named "rsa-sha256".
const char* DkimAlgorithmName(DkimAlgorithm algorithm) {
    return algorithm == DkimAlgorithm::kEd25519Sha256 ? "ed25519-sha256" : "rsa-sha256";
}

// problem is written only on failure. The PEM text is kept as read, and DkimSigner parses it
// again. The algorithm is taken from the key type, not given by the caller.
std::optional<DkimSigningKey> ReadDkimKey(std::string_view path, std::string_view domain,
                                          std::string_view selector, std::string& problem) {
    std::string pem;
    if (!ReadWholeRegularFile(path, pem)) {
        problem = "the key file " + std::string(path) + " cannot be read";
        return std::nullopt;
    }
    Pkey key = KeyFromPem(pem);
    if (!key) {
        problem = "the key file " + std::string(path) + " holds no private key in PEM";
        return std::nullopt;
    }
    DkimSigningKey result;
    result.domain = std::string(domain);
    result.selector = std::string(selector);
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA:
            // An RSA key shorter than kSmallestRsaKeyBits is refused.
            if (EVP_PKEY_get_bits(key.get()) < kSmallestRsaKeyBits) {
                problem = "the RSA key in " + std::string(path) + " is shorter than " +
                          std::to_string(kSmallestRsaKeyBits) + " bits";
                return std::nullopt;
            }
            result.algorithm = DkimAlgorithm::kRsaSha256;
            break;
        case EVP_PKEY_ED25519:
            result.algorithm = DkimAlgorithm::kEd25519Sha256;
            break;
        default:
            problem = "the key in " + std::string(path) + " is neither RSA nor Ed25519";
            return std::nullopt;
    }
    result.privateKeyPem = std::move(pem);
    return result;
}

// Holds everything the signer reads from the message. keys[k] and privateKeys[k] belong to the
// same key, because the constructor appends them in the same order.
struct DkimSigner::State {
    std::vector<DkimSigningKey> keys;
    std::vector<Pkey> privateKeys;
    // Set to false at the first empty line. From then on every line goes to the body hash.
    bool inHeader = true;
    std::string line;                 // the line being read (no line end yet)
    std::vector<std::string> fields;  // the header fields, lines joined with CR LF
    // Counts each header line plus 2 for its line end, even when the line ended in LF alone.
    size_t headerBytes = 0;
    Digest body;
    RelaxedBodyLines bodyLines;
    std::string bodyHash;  // bh=, once the body has ended

    bool HashBody(std::string_view bytes) {
        return EVP_DigestUpdate(body.get(), bytes.data(), bytes.size()) == 1;
    }
    // One complete line (without its end).
    bool TakeLine(std::string& problem) {
        // One CR before the LF is dropped, so CR LF and LF lines canonicalise the same way.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (inHeader) {
            headerBytes += line.size() + 2;
            // Once the limit is passed, Feed and FinishBody stop and the message is not signed.
            if (headerBytes > kLargestSignedHeader) {
                problem = "the header is too large to sign";
                return false;
            }
            // The empty line that ends the header is neither a field nor part of the body hash.
            if (line.empty()) {
                inHeader = false;
            } else if (IsBlank(line[0]) && !fields.empty()) {
                fields.back() += "\r\n" + line;
            } else {
                fields.push_back(line);
            }
            line.clear();
            return true;
        }
        std::string bytes = bodyLines.Take(line);
        line.clear();
        // An empty result means empty lines are being held back, and that is a success.
        return bytes.empty() || HashBody(bytes);
    }
};

// When a key cannot be parsed, construction stops with problem_ set and no digest is made. Every
// later call checks problem_ first, so the null digest is never used.
DkimSigner::DkimSigner(const std::vector<DkimSigningKey>& keys) : state_(new State) {
    state_->keys = keys;
    for (const DkimSigningKey& key : keys) {
        Pkey parsed = KeyFromPem(key.privateKeyPem);
        if (!parsed) {
            problem_ = "the key of " + key.domain + " (" + key.selector + ") cannot be read";
            return;
        }
        state_->privateKeys.push_back(std::move(parsed));
    }
    state_->body.reset(EVP_MD_CTX_new());
    if (!state_->body || EVP_DigestInit_ex(state_->body.get(), EVP_sha256(), nullptr) != 1)
        problem_ = "no SHA-256 digest can be made";
}

DkimSigner::~DkimSigner() = default;

// Pieces may split a line anywhere. The text after the last LF waits in s.line and is joined to
// the next piece.
bool DkimSigner::Feed(std::string_view bytes) {
    if (!problem_.empty()) return false;
    State& s = *state_;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) {
            s.line.append(bytes.substr(pos));
            // A header line still waiting for its LF is also bounded by the limit, so input
            // without line ends cannot grow it past kLargestSignedHeader.
            if (s.inHeader && s.line.size() > kLargestSignedHeader) {
                problem_ = "the header is too large to sign";
                return false;
            }
            break;
        }
        s.line.append(bytes.substr(pos, end - pos));
        if (!s.TakeLine(problem_)) {
            // TakeLine fails without a reason only when the digest update fails.
            if (problem_.empty()) problem_ = "the body cannot be hashed";
            return false;
        }
        pos = end + 1;
    }
    return true;
}

// Calling it again after success returns true and leaves the hash unchanged. If the header never
// ended, the hash is that of an empty body.
bool DkimSigner::FinishBody() {
    if (!problem_.empty()) return false;
    State& s = *state_;
    if (!s.bodyHash.empty()) return true;
    // A last line without its end counts as a line.
    if (!s.line.empty() && !s.TakeLine(problem_)) {
        if (problem_.empty()) problem_ = "the body cannot be hashed";
        return false;
    }
    unsigned char bodyHash[EVP_MAX_MD_SIZE];
    unsigned int bodyHashSize = 0;
    if (EVP_DigestFinal_ex(s.body.get(), bodyHash, &bodyHashSize) != 1) {
        problem_ = "the body cannot be hashed";
        return false;
    }
    s.bodyHash = Base64(bodyHash, bodyHashSize);
    return true;
}

// Signs with no leading fields, and any failure reason is stored in problem_.
std::optional<std::string> DkimSigner::Finish() {
    if (!FinishBody()) return std::nullopt;
    return SignWith({}, &problem_);
}

// Only reads the signer's state and makes a fresh digest context for each key. The only thing it
// writes is *problem, and only when problem is not null.
std::optional<std::string> DkimSigner::SignWith(std::string_view leadingFields,
                                                std::string* problem) const {
    auto fail = [problem](std::string why) -> std::optional<std::string> {
        if (problem != nullptr) *problem = std::move(why);
        return std::nullopt;
    };
    if (!problem_.empty()) return fail(problem_);
    const State& s = *state_;
    if (s.bodyHash.empty()) return fail("the body is not hashed yet");
    // The header as it goes out: the leading fields first, then the message's own.
    std::vector<std::string> all;
    // leadingFields is parsed like the header: one CR before each LF is dropped, empty lines are
    // skipped, and lines that start with a blank continue the previous field.
    for (size_t pos = 0; pos < leadingFields.size();) {
        size_t end = leadingFields.find('\n', pos);
        std::string_view line = leadingFields.substr(
            pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && IsBlank(line[0]) && !all.empty()) {
            all.back() += "\r\n" + std::string(line);
        } else if (!line.empty()) {
            all.emplace_back(line);
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    all.insert(all.end(), s.fields.begin(), s.fields.end());
    bool hasFrom = false;
    for (const std::string& field : all)
        hasFrom = hasFrom || EqualsNoCase(FieldName(field), "From");
    if (!hasFrom) return fail("a message without From cannot be signed");

    // The fields to sign, in the order they stand, then the over-signed names once more.
    std::vector<std::string> names;
    // One entry per matching field, in message order. Example: a header of From, To, Subject, To
    // gives From, To, Subject, To. The over-signed list then adds From, Subject, To and the rest
    // once more, so To appears three times in h=.
    for (const std::string& field : all) {
        std::string_view name = FieldName(field);
        for (const char* const* signed_ = kDkimSignedFields; *signed_ != nullptr; ++signed_)
            if (EqualsNoCase(name, *signed_)) names.emplace_back(*signed_);
    }
    for (const char* const* over = kDkimOverSignedFields; *over != nullptr; ++over)
        names.emplace_back(*over);
    // Each name takes its fields from the bottom up (RFC 6376 section 5.4.2).
    std::string signedHeaders;
    std::vector<bool> used(all.size(), false);
    for (const std::string& name : names) {
        // The first "To" takes the lowest unused To field and the second takes the one above it.
        // The third finds no unused field and adds nothing, which signs the field as absent.
        for (size_t i = all.size(); i-- > 0;) {
            if (used[i] || !EqualsNoCase(FieldName(all[i]), name)) continue;
            used[i] = true;
            signedHeaders += RelaxedHeaderField(all[i]) + "\r\n";
            break;
        }
    }
    // t= is whole seconds since the epoch. Every key's signature in one call shares it.
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string& bh = s.bodyHash;

    std::string fields;
    for (size_t k = 0; k < s.keys.size(); ++k) {
        const DkimSigningKey& key = s.keys[k];
        // The field as it goes out, folded, with b= still empty: what it signs of itself.
        std::string field =
            "DKIM-Signature: v=1; a=" + std::string(DkimAlgorithmName(key.algorithm)) +
            "; c=relaxed/relaxed; d=" + key.domain + "; s=" + key.selector +
            ";\r\n\tt=" + std::to_string(now) + "; h=";
        // Folds h= before a name that would pass 64 columns. The column count includes the colon
        // after each name.
        size_t column = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) field += ':';
            if (column + names[i].size() > 64) {
                field += "\r\n\t";
                column = 0;
            }
            field += names[i];
            column += names[i].size() + 1;
        }
        // b= is left empty. The relaxed form of this field, with no CR LF after it, is the last
        // thing signed, which is how the signature covers itself.
        field += ";\r\n\tbh=" + bh + ";\r\n\tb=";
        std::string data = signedHeaders + RelaxedHeaderField(field);

        Digest context(EVP_MD_CTX_new());
        EVP_PKEY* privateKey = s.privateKeys[k].get();
        // Sized by EVP_PKEY_get_size. EVP_DigestSign lowers length to the bytes actually written.
        std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(privateKey)));
        size_t length = signature.size();
        bool ok = context != nullptr && !signature.empty();
        if (key.algorithm == DkimAlgorithm::kEd25519Sha256) {
            // RFC 8463: Ed25519 signs the SHA-256 hash of the data, in one go.
            unsigned char hash[32];
            ok = ok &&
                 EVP_Digest(data.data(), data.size(), hash, nullptr, EVP_sha256(), nullptr) == 1 &&
                 EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, privateKey) == 1 &&
                 EVP_DigestSign(context.get(), signature.data(), &length, hash, sizeof hash) == 1;
        } else {
            // For RSA, OpenSSL hashes the data with SHA-256 and signs the hash in one call.
            ok = ok &&
                 EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, privateKey) ==
                     1 &&
                 EVP_DigestSign(context.get(), signature.data(), &length,
                                reinterpret_cast<const unsigned char*>(data.data()),
                                data.size()) == 1;
        }
        // One key failing fails the whole call. No fields are returned for the keys that did sign.
        if (!ok)
            return fail("the signature of " + key.domain + " (" + key.selector +
                        ") cannot be made");
        std::string b = Base64(signature.data(), length);
        // Example: a 2048-bit RSA signature is 256 bytes, which is 344 Base64 characters. That
        // makes five pieces of 64 and one of 24, each after the first starting a "\r\n\t "
        // continuation.
        for (size_t i = 0; i < b.size(); i += kSignatureLineWidth) {
            if (i > 0) field += "\r\n\t ";
            field += b.substr(i, kSignatureLineWidth);
        }
        // The fields are joined in key order, and each ends with CR LF.
        fields += field + "\r\n";
    }
    return fields;
}

}  // namespace vorna
