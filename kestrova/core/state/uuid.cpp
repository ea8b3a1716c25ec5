// Version-4 UUIDs. Validation accepts only the listed forms and nothing around them (no
// blanks, no other grouping of the hyphens); the "urn:uuid:" prefix is matched without
// regard to case, as URN prefixes are, like the hexadecimal digits themselves.

#include "kestrova/core/state/uuid.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>

#include "kestrova/core/base/crypto.hpp"

#include "kestrova/text/ascii.hpp"

namespace kestrova {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Positions of the hyphens in the canonical 8-4-4-4-12 form.
constexpr std::array<std::size_t, 4> kHyphenPositions{8, 13, 18, 23};

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

bool is_hyphen_position(std::size_t i) {
  for (const std::size_t position : kHyphenPositions) {
    if (i == position) return true;
  }
  return false;
}

// 32 lower-case hexadecimal digits in the canonical grouping.
std::string canonical(std::string_view hex) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (is_hyphen_position(out.size())) out += '-';
    out += hex[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> valid_uuid4(std::string_view value) {
  if (starts_with_ignoring_ascii_case(value, kUrnPrefix)) value.remove_prefix(kUrnPrefix.size());
  if (!value.empty() && value.front() == '{') {
    if (value.size() < 2 || value.back() != '}') return std::nullopt;
    value = value.substr(1, value.size() - 2);
  }

  const bool hyphenated = value.size() == 36;
  if (!hyphenated && value.size() != 32) return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (hyphenated && is_hyphen_position(i)) {
      if (c != '-') return std::nullopt;
    } else if (is_hex_digit(c)) {
      hex += ascii_lower(c);
    } else {
      return std::nullopt;
    }
  }

  // The version is the 13th digit, the variant the top bits of the 17th (10xx for RFC 4122).
  if (hex[12] != '4') return std::nullopt;
  if (hex[16] != '8' && hex[16] != '9' && hex[16] != 'a' && hex[16] != 'b') return std::nullopt;
  return canonical(hex);
}

std::string random_uuid4() {
  std::array<unsigned char, 16> bytes{};
  try {
    crypto::random_bytes(bytes.data(), bytes.size());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("cannot make a new UUID: ") + e.what());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u);  // variant 10xx

  std::string hex;
  hex.reserve(32);
  for (const unsigned char byte : bytes) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0x0Fu];
  }
  return canonical(hex);
}

}  // namespace kestrova
