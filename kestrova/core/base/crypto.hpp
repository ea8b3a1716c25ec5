// SHA-256 and random bytes from the system's cryptography: OpenSSL's libcrypto on Linux
// (crypto_openssl.cpp), CommonCrypto on macOS (crypto_commoncrypto.cpp), BCrypt on Windows
// (crypto_bcrypt.cpp); CMake chooses the file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova::crypto {

// SHA-256 fed piece by piece, so that the input never has to be held whole. Throws
// std::runtime_error when the system's implementation cannot be set up or fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest in lower-case hexadecimal; the object is spent afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fills `out` with `size` bytes from the system's cryptographic random generator. Throws
// std::runtime_error, naming the reason, when it has none to give.
void random_bytes(unsigned char* out, std::size_t size);

// Lower-case hexadecimal of `size` bytes.
std::string to_hex(const unsigned char* bytes, std::size_t size);

}  // namespace kestrova::crypto
