// Test certificates; see test_certificates.h.
#include "support/test_certificates.h"

#include <optional>

namespace vorna::test {

namespace {

// Gives the file stem for a kind. Each stem must match a name the script writes (good, other,
// expired, self), since CertFile and KeyFile only add ".pem" or ".key" to it.
const char* Stem(CertificateKind kind) {
    switch (kind) {
        case CertificateKind::kGood:
            return "good";
        case CertificateKind::kOtherHost:
            return "other";
        case CertificateKind::kExpired:
            return "expired";
        case CertificateKind::kSelfSigned:
            return "self";
    }
    // Reached only for a value outside the four enumerators, and then gives "?.pem", a file the
    // script never makes.
    return "?";
}

// EC keys: made in milliseconds. The expired certificate is signed with libfaketime
// preloaded, valid for one day in 2020 (preloaded here, not through the faketime wrapper,
// whose shared semaphore fails when two tests start it at once).
constexpr const char* kScript = R"(set -e
cd "$1"
key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
libfaketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
openssl req -x509 $key -keyout ca.key -out ca.pem -days 3 -subj '/CN=Vorna Test CA' 2>&1
sign() {  # stem, common name, alternative names, days, [date of signing]
  openssl req $key -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>&1
  printf 'subjectAltName=%s\n' "$3" > "$1.ext"
  set -- "$1" "$4" "${5:+@$5 12:00:00}"
  if [ -n "$3" ]; then export LD_PRELOAD="$libfaketime" FAKETIME="$3"; fi
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out "$1.pem" -days "$2" -extfile "$1.ext" 2>&1
  unset LD_PRELOAD FAKETIME
}
sign good localhost 'DNS:localhost,IP:127.0.0.1' 3
sign other other.test 'DNS:other.test' 3
sign expired localhost 'DNS:localhost,IP:127.0.0.1' 1 2020-01-01
openssl req -x509 $key -keyout self.key -out self.pem -days 3 -subj '/CN=localhost' \
  -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' 2>&1
)";

}  // namespace

bool TestCertificates::Make(std::string* error) {
    std::string output;
    // sh -c takes "certificates" as $0 and the directory as $1, which the script changes into
    // first. Everything the script and openssl print lands in output, and the run is cut off after
    // 20 seconds.
    std::optional<int> code = RunProgram({"/bin/sh", "-c", kScript, "certificates", dir_.Path()},
                                         {}, std::chrono::seconds(20), &output);
    // A time-out or a failed start gives an empty optional, which never equals 0. The self-signed
    // certificate comes from the script's last command, so its file shows that the script got to
    // the end.
    if (code == 0 && Exists(CertFile(CertificateKind::kSelfSigned))) return true;
    *error = "certificates could not be made: " + output;
    return false;
}

std::string TestCertificates::CertFile(CertificateKind kind) const {
    return dir_ / (std::string(Stem(kind)) + ".pem");
}

std::string TestCertificates::KeyFile(CertificateKind kind) const {
    return dir_ / (std::string(Stem(kind)) + ".key");
}

}  // namespace vorna::test
