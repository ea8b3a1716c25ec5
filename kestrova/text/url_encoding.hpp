// Encodings for addresses that the programs build: every address is assembled from encoded
// parts, never by pasting raw text into it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

// Percent-encoding of the UTF-8 bytes of `text`: ASCII letters, digits and - . _ ~ stay,
// every other byte becomes "%" and two upper-case hexadecimal digits (a space is %20, never
// "+"). ASCII characters listed in `keep` stay as well.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// The form-style encoding of queries and fragments: as percent_encode, but a space becomes
// "+".
std::string form_encode(std::string_view text);

// The pairs as key=value, each side form-encoded, joined by "&".
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The origin of an absolute http or https address: "scheme://host:port" with scheme and
// host in lower case and the default port written out; empty when `url` is no such address.
std::string url_origin(std::string_view url);

// `address` without every trailing "/" (a server address as it is stored).
std::string strip_trailing_slashes(std::string_view address);

// The file: URL of `path`, made absolute when it is relative: "file://" followed by the path
// with "/" separators, percent-encoded with only "/" kept ("file:///home/a%20b"); a path with
// a drive letter becomes "file:///C:/...".
std::string file_url(const std::filesystem::path& path);

}  // namespace kestrova
