// DKIM signing through libopendkim; see dkim_signer.h. The library handle is made once
// with the field lists and shared: each message has handles of its own, so any number of
// delivery workers sign at once.
#include "crypto/dkim_signer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

// The library's header is C: its _Bool is C++'s bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include "platform/files.h"

namespace vorna {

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

struct LibraryCloser {
    void operator()(DKIM_LIB* library) const { dkim_close(library); }
};

// Made at first use; null when the library cannot start (then nothing is signed).
DKIM_LIB* Library() {
    static std::unique_ptr<DKIM_LIB, LibraryCloser> library = [] {
        std::unique_ptr<DKIM_LIB, LibraryCloser> made(dkim_init(nullptr, nullptr));
        if (!made) return made;
        // Bare LF line ends count as CR LF: the working copies mix both.
        unsigned int flags = DKIM_LIBFLAGS_FIXCRLF;
        const char* const* sign = kDkimSignedFields;
        const char* const* over = kDkimOverSignedFields;
        if (dkim_options(made.get(), DKIM_OP_SETOPT, DKIM_OPTS_FLAGS, &flags, sizeof flags) !=
                DKIM_STAT_OK ||
            dkim_options(made.get(), DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS, const_cast<char**>(sign),
                         sizeof(char**)) != DKIM_STAT_OK ||
            dkim_options(made.get(), DKIM_OP_SETOPT, DKIM_OPTS_OVERSIGNHDRS,
                         const_cast<char**>(over), sizeof(char**)) != DKIM_STAT_OK)
            made.reset();
        return made;
    }();
    return library.get();
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string StatusText(DKIM* handle, DKIM_STAT status) {
    const char* detail = handle != nullptr ? dkim_geterror(handle) : nullptr;
    std::string text = dkim_getresultstr(status);
    if (detail != nullptr && *detail != '\0') text += std::string(" (") + detail + ")";
    return text;
}

}  // namespace

const char* DkimAlgorithmName(DkimAlgorithm algorithm) {
    return algorithm == DkimAlgorithm::kEd25519Sha256 ? "ed25519-sha256" : "rsa-sha256";
}

std::optional<DkimSigningKey> ReadDkimKey(std::string_view path, std::string_view domain,
                                          std::string_view selector, std::string& problem) {
    std::string pem;
    if (!ReadWholeRegularFile(path, pem)) {
        problem = "the key file " + std::string(path) + " cannot be read";
        return std::nullopt;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        problem = "the key file " + std::string(path) + " holds no private key in PEM";
        return std::nullopt;
    }
    DkimSigningKey result;
    result.domain = std::string(domain);
    result.selector = std::string(selector);
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA:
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

struct DkimSigner::Handles {
    std::vector<DKIM*> handles;
    ~Handles() {
        for (DKIM* handle : handles) dkim_free(handle);
    }
};

DkimSigner::DkimSigner(const std::vector<DkimSigningKey>& keys) : handles_(new Handles) {
    DKIM_LIB* library = Library();
    if (library == nullptr) {
        problem_ = "the DKIM library cannot start";
        return;
    }
    for (const DkimSigningKey& key : keys) {
        DKIM_STAT status = DKIM_STAT_OK;
        DKIM* handle =
            dkim_sign(library, reinterpret_cast<const unsigned char*>("vorna"), nullptr,
                      reinterpret_cast<dkim_sigkey_t>(const_cast<char*>(key.privateKeyPem.c_str())),
                      reinterpret_cast<const unsigned char*>(key.selector.c_str()),
                      reinterpret_cast<const unsigned char*>(key.domain.c_str()),
                      DKIM_CANON_RELAXED, DKIM_CANON_RELAXED,
                      key.algorithm == DkimAlgorithm::kEd25519Sha256 ? DKIM_SIGN_ED25519SHA256
                                                                     : DKIM_SIGN_RSASHA256,
                      -1, &status);
        if (handle == nullptr) {
            problem_ = "signing for " + key.domain + " (" + key.selector +
                       ") cannot start: " + StatusText(nullptr, status);
            return;
        }
        handles_->handles.push_back(handle);
    }
}

DkimSigner::~DkimSigner() = default;

bool DkimSigner::Feed(std::string_view bytes) {
    if (!problem_.empty()) return false;
    if (bytes.empty()) return true;  // an empty piece would tell the library the end
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    for (DKIM* handle : handles_->handles) {
        DKIM_STAT status = dkim_chunk(handle, data, bytes.size());
        if (status != DKIM_STAT_OK) {
            problem_ = "the message cannot be signed: " + StatusText(handle, status);
            return false;
        }
    }
    return true;
}

std::optional<std::string> DkimSigner::Finish() {
    if (!problem_.empty()) return std::nullopt;
    static constexpr std::string_view kName = "DKIM-Signature: ";
    std::string fields;
    for (DKIM* handle : handles_->handles) {
        DKIM_STAT status = dkim_chunk(handle, nullptr, 0);
        if (status == DKIM_STAT_OK) status = dkim_eom(handle, nullptr);
        unsigned char* value = nullptr;
        size_t length = 0;
        if (status == DKIM_STAT_OK)
            status = dkim_getsighdr_d(handle, kName.size(), &value, &length);
        if (status != DKIM_STAT_OK || value == nullptr) {
            problem_ = "the message cannot be signed: " + StatusText(handle, status);
            return std::nullopt;
        }
        fields += kName;
        // The library folds with bare LF; the message's fields end in CR LF.
        for (size_t i = 0; i < length; ++i) {
            char c = static_cast<char>(value[i]);
            if (c == '\n' && (i == 0 || value[i - 1] != '\r')) fields += '\r';
            fields += c;
        }
        fields += "\r\n";
    }
    return fields;
}

}  // namespace vorna
