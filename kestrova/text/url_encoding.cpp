/*
 * Builds the encoded parts of addresses and reduces addresses to a comparable form. percent_encode
 * does the byte-level work: form_encode calls it for the runs between spaces, form_encode_pairs
 * goes through form_encode, and file_url uses it with "/" kept. url_origin and
 * strip_trailing_slashes work the other way, cutting an existing address down. The functions share
 * no state.
 */
#include "kestrova/text/url_encoding.hpp"

#include "kestrova/text/ascii.hpp"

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
    // The ASCII test comes first, so a byte of a multi-byte character is encoded even when `keep`
    // contains it.
    if (unreserved || (byte < 0x80 && keep.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      // The high half of the byte comes first: "é", the bytes C3 A9, becomes "%C3%A9".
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
    // A "+" already in the text is encoded here, so it stays distinct from a space: "a b+c" gives
    // "a+b%2Bc".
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
    // Even a pair of two empty strings leaves "=" in `out`, so an empty `out` means the first
    // pair.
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
  // The drive test keeps a path such as "C:/a" from being placed below the current directory on
  // systems where it counts as relative.
  if (!starts_with_drive(text) && path.is_relative()) {
    // On Windows "/Users" is relative too (no drive): it gains the current drive here.
    const std::u8string absolute = std::filesystem::absolute(path).generic_u8string();
    text.assign(absolute.begin(), absolute.end());
  }
  // Tested again because absolute() may have added a drive.
  const bool has_drive = starts_with_drive(text);
  // A drive ("C:/Users") stays as it is after "file:///"; the colon after it is kept.
  if (has_drive) return "file:///" + text.substr(0, 2) + percent_encode(text.substr(2), "/");
  return "file://" + percent_encode(text, "/");
}

std::string url_origin(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return "";
  const std::string scheme = ascii_lowered(url.substr(0, separator));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information goes before the port is looked for, or the colon in "user:word@host" would be
  // taken for the port's.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8080" gives "[::1]" and "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "";
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "";
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  const std::string written_port =
      port.empty() ? (scheme == "https" ? "443" : "80") : std::string(port);
  return scheme + "://" + ascii_lowered(host) + ":" + written_port;
}

std::string strip_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

}  // namespace kestrova
