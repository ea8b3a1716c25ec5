#include "kestrova/core/utf8.hpp"

#include <cstdint>
#include <utility>

namespace kestrova {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  const auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  const auto v = static_cast<std::uint32_t>(c);
  if (v < 0x80) {
    put(v);
  } else if (v < 0x800) {
    put(0xC0 | (v >> 6));
    put(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    put(0xE0 | (v >> 12));
    put(0x80 | ((v >> 6) & 0x3F));
    put(0x80 | (v & 0x3F));
  } else {
    put(0xF0 | (v >> 18));
    put(0x80 | ((v >> 12) & 0x3F));
    put(0x80 | ((v >> 6) & 0x3F));
    put(0x80 | (v & 0x3F));
  }
}

}  // namespace

Utf8Sequence read_utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  // The range of the second byte narrows for some lead bytes: that rules out overlong
  // forms, surrogates and values above U+10FFFF.
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t low = i == 1 ? second_low : std::uint8_t{0x80};
    const std::uint8_t high = i == 1 ? second_high : std::uint8_t{0xBF};
    if (byte(i) < low || byte(i) > high) return {0, 0};
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  return {code_point, length};
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence s = read_utf8_sequence(text);
    if (s.length == 0) return std::nullopt;
    out.push_back(s.code_point);
    text.remove_prefix(s.length);
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (const char32_t c : code_points) append_utf8(out, c);
  return out;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const Utf8Sequence s = read_utf8_sequence(text);
    text.remove_prefix(s.length == 0 ? 1 : s.length);
    ++count;
  }
  return count;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t n = 0; n < count && !text.empty(); ++n) {
    const Utf8Sequence s = read_utf8_sequence(text);
    if (s.length == 0) {
      append_utf8(out, kReplacement);
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, s.length));
      text.remove_prefix(s.length);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string_view trim_white_space_end(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::u32string_view trim_white_space(std::u32string_view text) {
  text = trim_white_space_end(text);
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  return text;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  if (auto decoded = decode_utf8(text)) return *std::move(decoded);
  return *decode_utf8(first_characters(text, text.size()));
}

}  // namespace kestrova
