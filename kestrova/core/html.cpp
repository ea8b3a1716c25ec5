/*
 * Prepares text and paths for generated HTML. A file URL is built through the percent encoder, so
 * its result holds none of the characters that the HTML escaping replaces.
 */
#include "kestrova/core/html.hpp"

#include <cstdint>

namespace kestrova {
namespace {

// Plain ASCII ranges keep the answer independent of the locale; bytes of multi-byte UTF-8
// characters fail every test.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again; a second
  // call would turn "&lt;" into "&amp;lt;".
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string percent_encode(std::string_view bytes, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    if (is_unreserved(c) || safe.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    // Unsigned, because a negative char would give a negative index into kHex; byte 0xC3 gives 12
    // and 3, hence "%C3".
    const auto byte = static_cast<std::uint8_t>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xFu];
  }
  return out;
}

std::string file_url(const std::filesystem::path& path) {
  // The UTF-8 bytes of the path with "/" between its parts; a path of the form "C:/…" has a
  // drive, which stays as it is after "file:///".
  const std::u8string generic = std::filesystem::absolute(path).generic_u8string();
  const std::string text(generic.begin(), generic.end());
  if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':') {
    return "file:///" + text.substr(0, 2) + percent_encode(std::string_view(text).substr(2));
  }
  return "file://" + percent_encode(text);
}

}  // namespace kestrova
