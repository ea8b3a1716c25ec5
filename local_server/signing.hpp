// Secrets of the local coordination server: random values, SHA-256, HMAC-SHA256 signed
// tokens and constant-time comparison (OpenSSL).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::local_server {

// `bytes` random bytes from OpenSSL's CSPRNG, as base64url without padding.
std::string random_token(std::size_t bytes);
// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// True when both texts are equal; the time taken depends only on their lengths.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// Tokens are "PAYLOAD.MAC": the payload and HMAC-SHA256(key, purpose + "." + payload), both
// base64url without padding. The purpose keeps a token made for one use from passing as
// another.
class Signer {
 public:
  explicit Signer(std::string key) : key_(std::move(key)) {}
  std::string sign(std::string_view purpose, std::string_view payload) const;
  // The payload of a token made by this signer for `purpose`, or absent.
  std::optional<std::string> verify(std::string_view purpose, std::string_view token) const;

 private:
  std::string mac(std::string_view purpose, std::string_view payload) const;
  std::string key_;
};

std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kestrova::local_server
