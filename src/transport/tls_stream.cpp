// The TLS client stream; see tls_stream.h. OpenSSL works on two memory buffers, and this
// stream moves their bytes over the plain stream beneath, whose waits are bounded by poll:
// every TLS step thus keeps the channel's time-outs.
#include "transport/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/files.h"
#include "transport/resolver.h"

namespace vorna {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTransferBlock = 16384;
constexpr size_t kOutBlock = 32768;  // a whole record of kTransferBlock goes in one write
// Closing politely (close_notify) must not hold a closing connection up for long.
constexpr int kCloseNotifyTimeoutMs = 2000;

int RemainingMs(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// OpenSSL's queued reasons as one line of text (never empty).
std::string OpenSslReasons(std::string_view fallback) {
    std::string text;
    char buffer[256];
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string(fallback) : text;
}

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A new client context: TLS 1.2 or later, the trusted certificates loaded when checking.
std::shared_ptr<SSL_CTX> NewContext(bool verify, const std::string& caPath,
                                    const std::string& caName, std::string& reason) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), CtxFree());
    if (!ctx) {
        reason = OpenSslReasons("no TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (!verify) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    bool loaded = caPath.empty()
                      ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                      : SSL_CTX_load_verify_locations(ctx.get(), caPath.c_str(), nullptr) == 1;
    if (!loaded) {
        reason = "trusted certificates " +
                 (caName.empty() ? std::string("of the system") : "in " + caName) +
                 " cannot be loaded: " + OpenSslReasons("?");
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// Loading the system's trusted certificates takes tens of milliseconds: every connection
// with the same checks shares one context. A changed TLSCAFile (another name, or the same
// file rewritten) gets a context of its own.
std::shared_ptr<SSL_CTX> SharedContext(const TlsClientOptions& options, std::string& reason) {
    constexpr size_t kKeptContexts = 8;
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<SSL_CTX>> kept;
    std::string caPath = options.caFile.empty() ? std::string() : PosixPath(options.caFile);
    std::string key = options.verify ? "verify\n" + caPath : "none";
    struct stat info {};
    if (options.verify && !caPath.empty() && stat(caPath.c_str(), &info) == 0)
        key += "\n" + std::to_string(info.st_mtim.tv_sec) + "." +
               std::to_string(info.st_mtim.tv_nsec) + "\n" + std::to_string(info.st_size);
    std::lock_guard<std::mutex> lock(guard);
    auto found = kept.find(key);
    if (found != kept.end()) return found->second;
    std::shared_ptr<SSL_CTX> ctx = NewContext(options.verify, caPath, options.caFile, reason);
    if (!ctx) return nullptr;  // not kept: the next connection tries again
    if (kept.size() >= kKeptContexts) kept.clear();
    kept.emplace(key, ctx);
    return ctx;
}

class TlsStream final : public ChannelStream {
  public:
    explicit TlsStream(std::unique_ptr<ChannelStream> plain) : plain_(std::move(plain)) {}
    ~TlsStream() override {
        if (ssl_ && established_ && !broken_) {
            // close_notify, so the peer knows the end was meant; its answer is not awaited.
            plain_->SetWriteTimeout(kCloseNotifyTimeoutMs);
            ERR_clear_error();
            (void)SSL_shutdown(ssl_.get());
            (void)FlushOut();
        }
    }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    bool Handshake(const TlsClientOptions& options, std::string* error);

    long ReadSome(void* buffer, size_t size, int timeoutMs) override {
        timedOut_ = false;
        if (broken_ || size == 0) return -1;
        if (peerClosed_) return 0;
        int chunk = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
        int result = Drive([&] { return SSL_read(ssl_.get(), buffer, chunk); },
                           Clock::now() + std::chrono::milliseconds(timeoutMs));
        if (result > 0) return result;
        if (result == 0) {
            peerClosed_ = true;
            return 0;
        }
        return -1;
    }

    bool WriteAll(const void* data, size_t size) override {
        const char* next = static_cast<const char*>(data);
        while (size > 0 && !broken_) {
            int chunk =
                size > kTransferBlock ? static_cast<int>(kTransferBlock) : static_cast<int>(size);
            int result = Drive([&] { return SSL_write(ssl_.get(), next, chunk); },
                               Clock::now() + std::chrono::milliseconds(writeTimeoutMs_));
            if (result <= 0) return false;
            next += result;
            size -= static_cast<size_t>(result);
        }
        return size == 0;
    }

    void Push() override { plain_->Push(); }
    bool TimedOut() const override { return timedOut_; }
    void SetWriteTimeout(int timeoutMs) override {
        writeTimeoutMs_ = timeoutMs;
        plain_->SetWriteTimeout(timeoutMs);
    }

  private:
    // Moves what OpenSSL wrote to its out buffer onto the plain stream.
    bool FlushOut() {
        char block[kOutBlock];
        for (;;) {
            int pending = BIO_read(out_, block, sizeof block);
            if (pending <= 0) return true;
            if (!plain_->WriteAll(block, static_cast<size_t>(pending))) return false;
        }
    }

    // Runs one TLS step until it completes, feeding it bytes from the plain stream until
    // deadline. > 0 the step's result; 0 the peer ended TLS (close_notify); -1 failure
    // (failure_ says why; timedOut_ on a time-out).
    template <typename Step>
    int Drive(Step step, Clock::time_point deadline) {
        for (;;) {
            ERR_clear_error();
            int result = step();
            int code = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
            std::string reasons = code == SSL_ERROR_SSL ? OpenSslReasons("TLS failure") : "";
            if (!FlushOut()) return Fail("sending failed");
            if (result > 0) return result;
            if (code == SSL_ERROR_ZERO_RETURN) return 0;
            if (code == SSL_ERROR_WANT_WRITE) continue;  // the out buffer never fills
            if (code != SSL_ERROR_WANT_READ) {
                if (code == SSL_ERROR_SSL) return Fail(reasons);
                return Fail("TLS failure (" + std::to_string(code) + ")");
            }
            char block[kTransferBlock];
            long got = plain_->ReadSome(block, sizeof block, RemainingMs(deadline));
            if (got == 0) return Fail("connection closed inside TLS");
            if (got < 0) {
                timedOut_ = plain_->TimedOut();
                return Fail(timedOut_ ? "time-out" : "receive error");
            }
            if (BIO_write(in_, block, static_cast<int>(got)) != got)
                return Fail(OpenSslReasons("TLS buffer failure"));
        }
    }

    int Fail(std::string reason) {
        broken_ = true;
        failure_ = std::move(reason);
        return -1;
    }

    std::unique_ptr<ChannelStream> plain_;
    std::shared_ptr<SSL_CTX> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_: bytes from the peer
    BIO* out_ = nullptr;  // owned by ssl_: bytes for the peer
    bool established_ = false;
    bool broken_ = false;
    bool peerClosed_ = false;
    bool timedOut_ = false;
    int writeTimeoutMs_ = static_cast<int>(kChannelDefaultTimeoutSeconds * 1000);
    std::string failure_;
};

bool TlsStream::Handshake(const TlsClientOptions& options, std::string* error) {
    auto fail = [&](std::string reason) {
        if (error != nullptr) *error = std::move(reason);
        broken_ = true;
        return false;
    };
    std::string reason;
    ctx_ = SharedContext(options, reason);
    if (!ctx_) return fail(reason);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return fail(OpenSslReasons("no TLS session"));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        return fail("no TLS buffers");
    }
    BIO_set_mem_eof_return(in_, -1);  // empty means "wait for more", not the end
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_connect_state(ssl_.get());

    std::string name = options.serverName;
    bool literal = IsAddressLiteral(name);  // brackets go
    if (!literal && !name.empty()) {
        SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
    }
    if (options.verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
        bool set = false;
        if (literal) {
            set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
        } else if (!name.empty()) {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            set = SSL_set1_host(ssl_.get(), name.c_str()) == 1;
        }
        if (!set) return fail("the server name \"" + name + "\" cannot be checked");
    }

    int result = Drive([&] { return SSL_connect(ssl_.get()); },
                       Clock::now() + std::chrono::milliseconds(options.timeoutMs));
    if (result <= 0) {
        std::string reason = result == 0 ? std::string("the server ended TLS") : failure_;
        long verified = SSL_get_verify_result(ssl_.get());
        if (options.verify && verified != X509_V_OK)
            reason = std::string("certificate refused: ") +
                     X509_verify_cert_error_string(verified) + " (" + reason + ")";
        return fail("TLS handshake failed: " + reason);
    }
    established_ = true;
    return true;
}

}  // namespace

std::unique_ptr<ChannelStream> StartTls(std::unique_ptr<ChannelStream> plain,
                                        const TlsClientOptions& options, std::string* error) {
    if (!plain) {
        if (error != nullptr) *error = "no connection";
        return nullptr;
    }
    plain->SetWriteTimeout(options.timeoutMs);
    auto tls = std::make_unique<TlsStream>(std::move(plain));
    if (!tls->Handshake(options, error)) return nullptr;
    return tls;
}

bool PasswordMayGoWithoutTls(const TlsSettings& tls) {
    return tls.mode == TlsMode::kOff || tls.clearTextLogin;
}

bool FirstClearTextLogin(std::string_view serverKey) {
    static std::mutex guard;
    static std::set<std::string, std::less<>> warned;
    std::lock_guard<std::mutex> lock(guard);
    return warned.emplace(serverKey).second;
}

}  // namespace vorna
