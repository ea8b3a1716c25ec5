// Certificates for the HTTPS fake servers, made once per test program: a trusted CA (the
// clients are pointed at it through SSL_CERT_FILE) with a leaf for 127.0.0.1 and one for
// another host, and a leaf for 127.0.0.1 from a CA that nobody trusts.
#pragma once

#include <filesystem>

namespace kestrova::test {

struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

struct TestCertificates {
  std::filesystem::path trusted_ca;      // PEM file for SSL_CERT_FILE
  std::filesystem::path trusted_ca_dir;  // the same as a hashed folder for SSL_CERT_DIR
  CertificateFiles right_host;           // 127.0.0.1 and localhost, from the trusted CA
  CertificateFiles wrong_host;           // wrong.example, from the trusted CA
  CertificateFiles untrusted;            // 127.0.0.1, from an unknown CA
};

const TestCertificates& test_certificates();

}  // namespace kestrova::test
