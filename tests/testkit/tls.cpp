#include "testkit/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "testkit/process.hpp"

namespace kestrova::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (with `issuer` as issuer name; itself
// when `issuer` is null). `alt_names` is null for a CA.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const char* alt_names, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c;
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
  if (alt_names == nullptr) {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    add_extension(c, signer, NID_subject_alt_name, alt_names);
  }
  check(X509_sign(c, issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "file");
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM");
}

CertificateFiles leaf(const std::filesystem::path& dir, const char* name, const char* alt_names,
                      X509* ca, EVP_PKEY* ca_key, long serial) {
  Key key = new_key();
  Cert cert = make_certificate(key.get(), name, ca, ca_key, alt_names, serial);
  CertificateFiles files{dir / (std::string(name) + ".crt"), dir / (std::string(name) + ".key")};
  write_pem(files.certificate, cert.get(), nullptr);
  write_pem(files.key, nullptr, key.get());
  return files;
}

TestCertificates make_all(const std::filesystem::path& dir) {
  TestCertificates out;
  Key ca_key = new_key();
  Cert ca = make_certificate(ca_key.get(), "Kestrova Test CA", nullptr, ca_key.get(), nullptr, 1);
  out.trusted_ca = dir / "trusted-ca.pem";
  write_pem(out.trusted_ca, ca.get(), nullptr);
  // OpenSSL finds a CA in a folder by the hash of its subject name.
  out.trusted_ca_dir = dir / "ca-dir";
  std::filesystem::create_directory(out.trusted_ca_dir);
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
  write_pem(out.trusted_ca_dir / hashed, ca.get(), nullptr);
  out.right_host = leaf(dir, "right-host", "IP:127.0.0.1,DNS:localhost", ca.get(), ca_key.get(), 2);
  out.wrong_host = leaf(dir, "wrong-host", "DNS:wrong.example", ca.get(), ca_key.get(), 3);

  Key other_key = new_key();
  Cert other =
      make_certificate(other_key.get(), "Unknown Test CA", nullptr, other_key.get(), nullptr, 4);
  out.untrusted =
      leaf(dir, "untrusted", "IP:127.0.0.1,DNS:localhost", other.get(), other_key.get(), 5);
  return out;
}

}  // namespace

const TestCertificates& test_certificates() {
  static TempDir dir;
  static const TestCertificates certificates = make_all(dir.path());
  return certificates;
}

}  // namespace kestrova::test
