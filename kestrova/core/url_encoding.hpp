// Encodings for addresses that the programs build: every address is assembled from encoded
// parts, never by pasting raw text into it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// Percent-encoding of the UTF-8 bytes of `text`: ASCII letters, digits and - . _ ~ stay,
// every other byte becomes "%" and two upper-case hexadecimal digits (a space is %20, never
// "+"). Characters listed in `keep` stay as well.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// The file: URI of an absolute path: "file://" followed by the path with "/" separators,
// each segment percent-encoded ("file:///home/a%20b"); a Windows drive stays as "/C:".
std::string file_uri(const std::filesystem::path& path);

}  // namespace kestrova
