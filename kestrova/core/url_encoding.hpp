// Encodings for addresses that the programs build: every address is assembled from encoded
// parts, never by pasting raw text into it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// Percent-encoding of the UTF-8 bytes of `text`: ASCII letters, digits and - . _ ~ stay,
// every other byte becomes "%" and two upper-case hexadecimal digits (a space is %20, never
// "+"). ASCII characters listed in `keep` stay as well.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// The file: URL of `path`, made absolute when it is relative: "file://" followed by the path
// with "/" separators, percent-encoded with only "/" kept ("file:///home/a%20b"); a path with
// a drive letter becomes "file:///C:/...".
std::string file_url(const std::filesystem::path& path);

}  // namespace kestrova
