#include "kestrova/text/url_encoding.hpp"

namespace kestrova {
namespace {

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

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

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t begin = 0;
  // Runs without a space are percent-encoded as they are; each space becomes "+".
  for (std::size_t space = text.find(' '); space != std::string_view::npos;
       space = text.find(' ', begin)) {
    out += percent_encode(text.substr(begin, space - begin));
    out += '+';
    begin = space + 1;
  }
  out += percent_encode(text.substr(begin));
  return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(key);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string file_url(const std::filesystem::path& path) {
  const std::u8string raw = path.generic_u8string();
  std::string text(raw.begin(), raw.end());
  const auto starts_with_drive = [](const std::string& t) {
    return t.size() >= 2 && is_drive_letter(t[0]) && t[1] == ':';
  };
  if (!starts_with_drive(text) && path.is_relative()) {
    // On Windows "/Users" is relative too (no drive): it gains the current drive here.
    const std::u8string absolute = std::filesystem::absolute(path).generic_u8string();
    text.assign(absolute.begin(), absolute.end());
  }
  const bool has_drive = starts_with_drive(text);
  // A drive ("C:/Users") stays as it is after "file:///"; the colon after it is kept.
  if (has_drive) return "file:///" + text.substr(0, 2) + percent_encode(text.substr(2), "/");
  return "file://" + percent_encode(text, "/");
}

}  // namespace kestrova
