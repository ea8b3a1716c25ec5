#include "kestrova/core/url_encoding.hpp"

namespace kestrova {

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved || (byte < 0x80 && keep.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string file_uri(const std::filesystem::path& path) {
  std::string text = path.generic_string();
  std::string prefix = "file://";
  // A drive letter ("C:/Users") becomes "/C:/Users"; the colon after it stays.
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    prefix += "/" + text.substr(0, 2);
    text.erase(0, 2);
  }
  return prefix + percent_encode(text, "/");
}

}  // namespace kestrova
