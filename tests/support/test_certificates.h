// Certificates for the TLS tests, made at test time with the openssl program in a
// temporary directory: a test CA, and server certificates (with their keys) for
// "localhost" and 127.0.0.1 signed by it, for another host name, expired, and self-signed.
#pragma once

#include <string>

#include "support/test_support.h"

namespace vorna::test {

enum class CertificateKind { kGood, kOtherHost, kExpired, kSelfSigned };

class TestCertificates {
  public:
    // Makes them all; false and the openssl output in *error when that failed.
    bool Make(std::string* error);
    std::string CaFile() const { return dir_ / "ca.pem"; }
    std::string CertFile(CertificateKind kind) const;
    std::string KeyFile(CertificateKind kind) const;

  private:
    TempDir dir_;
};

}  // namespace vorna::test
