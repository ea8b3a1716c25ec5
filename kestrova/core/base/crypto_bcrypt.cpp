// SHA-256 and random bytes from Windows' Cryptography API: Next Generation (BCrypt).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "kestrova/core/base/crypto.hpp"

namespace kestrova::crypto {
namespace {

bool ok(NTSTATUS status) { return status >= 0; }

std::string status_text(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(status));
  return text;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // One provider for the process, opened at the first use; the hash objects' memory is left
  // to the system.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    }
    return opened;
  }();
  if (provider == nullptr) throw std::runtime_error("SHA-256 is not available");
  const NTSTATUS status = BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!ok(status)) throw std::runtime_error("SHA-256 is not available: " + status_text(status));
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // BCryptHashData takes at most 4 GiB at a time.
  while (!bytes.empty()) {
    const ULONG chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(bytes.size());
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    const NTSTATUS status = BCryptHashData(state_->hash, data, chunk, 0);
    if (!ok(status)) throw std::runtime_error("SHA-256 failed: " + status_text(status));
    bytes.remove_prefix(chunk);
  }
}

std::string Sha256::hex() {
  unsigned char digest[32];
  const NTSTATUS status = BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
  if (!ok(status)) throw std::runtime_error("SHA-256 failed: " + status_text(status));
  return to_hex(digest, sizeof digest);
}

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!ok(status)) throw std::runtime_error("no random bytes: " + status_text(status));
    out += chunk;
    size -= chunk;
  }
}

}  // namespace kestrova::crypto
