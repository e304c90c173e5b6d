// DKIM key pairs; see dkim_keys.h.
#include "crypto/dkim_keys.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "crypto/openssl_handles.h"

namespace vorna {

using crypto_detail::Base64;
using crypto_detail::KeyFromPem;
using crypto_detail::Pkey;

namespace {

// The tag's value in a tag list ("v=DKIM1; k=rsa; p=..."), blanks inside removed; empty
// when the tag is absent.
std::string TagValue(std::string_view record, std::string_view tag) {
    // Makes DKIM key pairs and the TXT records that publish their public keys, and checks a
    // published record against a private key. The record is built from the public half: for
    // Ed25519 the raw key bytes, for RSA the DER SubjectPublicKeyInfo, each in base64 after fixed
    // v= and k= tags. The check parses the published record with the same tag reader and compares
    // version, key type and key in turn, giving the first mismatch in problem. Long records are
    // cut into 255-character quoted strings for a zone file.
    size_t pos = 0;
    while (pos < record.size()) {
        size_t end = record.find(';', pos);
        if (end == std::string_view::npos) end = record.size();
        std::string_view item = record.substr(pos, end - pos);
        // Splits at the first '=' only, so base64 padding such as "p=abc==" stays in the value.
        size_t equals = item.find('=');
        if (equals != std::string_view::npos) {
            std::string name;
            for (char c : item.substr(0, equals))
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') name += c;
            if (name == tag) {
                std::string value;
                for (char c : item.substr(equals + 1))
                    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') value += c;
                return value;
            }
        }
        // Steps past the ';'; after the last item pos goes beyond the end and the loop stops.
        pos = end + 1;
    }
    return {};
}

}  // namespace

std::optional<std::string> NewDkimPrivateKey(DkimAlgorithm algorithm, std::string& problem) {
    // Ed25519 when asked for; every other algorithm value gets an RSA key of kNewRsaKeyBits.
    Pkey key(algorithm == DkimAlgorithm::kEd25519Sha256
                 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kNewRsaKeyBits)));
    crypto_detail::Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        problem = "no key could be made";
        return std::nullopt;
    }
    char* data = nullptr;
    // data points into the memory BIO's buffer, so it is copied into the returned string below
    // while the BIO is still open.
    long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || data == nullptr) {
        problem = "no key could be made";
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(size));
}

std::string DkimPublicRecord(std::string_view privateKeyPem) {
    Pkey key = KeyFromPem(privateKeyPem);
    if (!key) return {};
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519) {
        // RFC 8463: the bare 32 octets of the public key.
        unsigned char raw[64];
        // length goes in as the buffer size and comes back as the key's real size, 32 for Ed25519.
        size_t length = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1) return {};
        return "v=DKIM1; k=ed25519; p=" + Base64(raw, length);
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return {};
    // RFC 6376: the SubjectPublicKeyInfo in DER.
    int length = i2d_PUBKEY(key.get(), nullptr);
    if (length <= 0) return {};
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    if (i2d_PUBKEY(key.get(), &out) != length) return {};
    return "v=DKIM1; k=rsa; p=" + Base64(der.data(), der.size());
}

std::string DkimRecordName(std::string_view domain, std::string_view selector) {
    return std::string(selector) + "._domainkey." + std::string(domain);
}

std::string DkimZoneLine(std::string_view domain, std::string_view selector,
                         std::string_view record) {
    // A 600-character record becomes three quoted strings of 255, 255 and 90 characters, written
    // one after another on the line.
    constexpr size_t kStringLimit = 255;
    std::string line = DkimRecordName(domain, selector) + ". IN TXT";
    for (size_t pos = 0; pos < record.size(); pos += kStringLimit)
        line += " \"" + std::string(record.substr(pos, kStringLimit)) + "\"";
    return line;
}

bool DkimRecordMatches(std::string_view published, std::string_view privateKeyPem,
                       std::string& problem) {
    // Our record is built first, so that a key file that holds no usable key is reported before
    // DNS is looked at.
    std::string ours = DkimPublicRecord(privateKeyPem);
    if (ours.empty()) {
        problem = "the key file holds no key DKIM signs with";
        return false;
    }
    std::string version = TagValue(published, "v");
    // A missing v= tag is accepted; only a different value is refused.
    if (!version.empty() && version != "DKIM1") {
        problem = "the published record is not DKIM1";
        return false;
    }
    std::string publishedType = TagValue(published, "k");
    // A published record without k= counts as rsa.
    if (publishedType.empty()) publishedType = "rsa";
    if (publishedType != TagValue(ours, "k")) {
        problem = "DNS publishes a key of type " + publishedType + ", the key file is " +
                  TagValue(ours, "k");
        return false;
    }
    std::string publishedKey = TagValue(published, "p");
    // An empty or missing p= is reported apart from a different key.
    if (publishedKey.empty()) {
        problem = "DNS publishes no key (p= is empty: the key is revoked)";
        return false;
    }
    if (publishedKey != TagValue(ours, "p")) {
        problem = "DNS publishes another public key";
        return false;
    }
    return true;
}

}  // namespace vorna
