// SHA-256 and random bytes from OpenSSL's libcrypto (Linux).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "kestrova/core/base/crypto.hpp"

namespace kestrova::crypto {

struct Sha256::State {
  struct Free {
    // Lets the unique_ptr release the context with OpenSSL's own function, as the handle must not
    // go through delete.
    void operator()(EVP_MD_CTX* handle) const { EVP_MD_CTX_free(handle); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // EVP_MD_CTX_new gives null when it cannot allocate, so the context is tested before it is used.
  // On a throw here ~Sha256 does not run, but the finished member state_ still frees the context.
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string Sha256::hex() {
  // Room for libcrypto's largest digest; `length` receives the real size, 32 bytes for SHA-256,
  // which makes 64 hexadecimal digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(digest, length);
}

void random_bytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    throw std::runtime_error(std::string("no random bytes: ") + reason.data());
  }
}

}  // namespace kestrova::crypto
