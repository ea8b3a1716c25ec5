#include "kestrova/text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kestrova {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The lead byte carries the top bits and each later byte six more: U+20AC becomes E2 82 AC.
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

// What a lead byte starts: the sequence's length (0: none), the bits of the code point that
// it carries, and the range of the second byte. That range narrows for some lead bytes: it
// rules out overlong forms, surrogates and values above U+10FFFF.
struct Lead {
  std::size_t length;
  char32_t bits;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

constexpr Lead read_lead(std::uint8_t lead) {
  // C0 and C1 are left out because they could only start overlong forms of ASCII; like the
  // continuation bytes 80 to BF, they fall through to length 0.
  if (lead >= 0xC2 && lead <= 0xDF) return {2, lead & 0x1Fu, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0, a second byte below A0 would encode a value under U+0800; after ED, one above 9F
    // would give a surrogate.
    return {3, lead & 0x0Fu, std::uint8_t(lead == 0xE0 ? 0xA0 : 0x80),
            std::uint8_t(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0, a second byte below 90 would encode a value under U+10000; after F4, one above 8F
    // would pass U+10FFFF.
    return {4, lead & 0x07u, std::uint8_t(lead == 0xF0 ? 0x90 : 0x80),
            std::uint8_t(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0, 0, 0, 0};
}

// Whether byte `i` (1 and up) of the sequence that `lead` starts may be `b`.
constexpr bool continues(const Lead& lead, std::size_t i, std::uint8_t b) {
  return i == 1 ? b >= lead.second_low && b <= lead.second_high : b >= 0x80 && b <= 0xBF;
}

}  // namespace

// `text` must not be empty, since its first byte is read at once. A length of 0 reports a
// malformed or cut sequence, and a loop has to handle it, as removing 0 bytes would never end.
Utf8Sequence read_utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  const Lead rule = read_lead(lead);
  const std::size_t length = rule.length;
  if (length == 0 || text.size() < length) return {0, 0};
  char32_t code_point = rule.bits;
  for (std::size_t i = 1; i < length; ++i) {
    if (!continues(rule, i, byte(i))) return {0, 0};
    // For E2 82 AC the value grows from 2 to 0x82 to 0x20AC.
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
    // A malformed byte counts as one character, matching the one replacement character that
    // first_characters writes for it.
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

// Includes the separators U+001C to U+001F, but not the zero-width space U+200B.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string_view trim_white_space_end(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

// The result is a view into the caller's characters and lasts only as long as they do.
std::u32string_view trim_white_space(std::u32string_view text) {
  text = trim_white_space_end(text);
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  return text;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  if (auto decoded = decode_utf8(text)) return *std::move(decoded);
  // This second decoding cannot fail, because malformed bytes are now U+FFFD. The byte count is a
  // sufficient limit, as each character takes at least one byte.
  return *decode_utf8(first_characters(text, text.size()));
}

Utf8Check check_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Runs of ASCII, 32 and then eight bytes at a time.
    while (i + 32 <= size) {
      std::uint64_t words[4];
      std::memcpy(words, bytes + i, sizeof words);
      // The mask picks the top bit of each byte, which is clear in ASCII; joining the words with
      // OR lets one test cover all 32 bytes.
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    while (i + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= size) break;
    const unsigned char lead = bytes[i];
    // Reached for ASCII bytes just before a longer sequence or in a tail of under eight bytes.
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const Lead rule = read_lead(lead);
    const std::size_t length = rule.length;
    if (length == 0) return Utf8Check::invalid;
    for (std::size_t k = 1; k < length; ++k) {
      // The end is tested byte by byte, so a wrong byte before it still decides: "E2 82" is cut
      // short, "E2 41" invalid.
      if (i + k >= size) return Utf8Check::cut_short;
      if (!continues(rule, k, bytes[i + k])) return Utf8Check::invalid;
    }
    i += length;
  }
  return Utf8Check::valid;
}

std::string printable_text(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kCut = "...";
  std::string out;
  std::size_t characters = 0;
  // The output's size when it last held at most `limit` - 3 characters: where a cut ends.
  std::size_t cut_at = 0;
  while (!text.empty()) {
    const Utf8Sequence sequence = read_utf8_sequence(text);
    const char32_t c = sequence.code_point;
    const bool shown = sequence.length > 0 && c >= 0x20 && (c < 0x7F || c > 0x9F);
    // A byte that is no UTF-8 is escaped alone; a control character, each of its bytes.
    const std::size_t bytes = std::max<std::size_t>(sequence.length, 1);
    const std::size_t length = shown ? 1 : 4 * bytes;
    if (characters + length > limit) {
      out.resize(cut_at);
      return out.append(kCut);
    }
    if (shown) {
      out.append(text.substr(0, bytes));
    } else {
      for (const char byte : text.substr(0, bytes)) {
        const auto b = static_cast<unsigned char>(byte);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
      }
    }
    text.remove_prefix(bytes);
    characters += length;
    if (characters + kCut.size() <= limit) cut_at = out.size();
  }
  return out;
}

}  // namespace kestrova
