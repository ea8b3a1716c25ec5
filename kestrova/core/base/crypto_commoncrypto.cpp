// SHA-256 from CommonCrypto and random bytes from arc4random_buf (macOS): both parts of
// libSystem, so nothing is shipped or loaded for them.
#include <CommonCrypto/CommonDigest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "kestrova/core/base/crypto.hpp"

namespace kestrova::crypto {

struct Sha256::State {
  CC_SHA256_CTX context{};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (CC_SHA256_Init(&state_->context) != 1) throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // CC_LONG is 32 bits: larger pieces go in parts.
  while (!bytes.empty()) {
    const std::size_t part =
        std::min<std::size_t>(bytes.size(), std::numeric_limits<CC_LONG>::max());
    if (CC_SHA256_Update(&state_->context, bytes.data(), static_cast<CC_LONG>(part)) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
    bytes.remove_prefix(part);
  }
}

std::string Sha256::hex() {
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  if (CC_SHA256_Final(digest, &state_->context) != 1) throw std::runtime_error("SHA-256 failed");
  return to_hex(digest, sizeof digest);
}

// The system's generator, seeded by the kernel; it cannot fail.
void random_bytes(unsigned char* out, std::size_t size) { arc4random_buf(out, size); }

}  // namespace kestrova::crypto
