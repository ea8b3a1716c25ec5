// Escaping and addresses for the generated HTML pages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// The text with & < > " and ' written as &amp; &lt; &gt; &quot; and &#x27;, so that it can
// stand in element content and in attribute values in either kind of quotes.
std::string html_escape(std::string_view text);

// Every byte outside the ASCII letters, digits, "_", ".", "-", "~" and the characters of
// `safe` written as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes, std::string_view safe = "/");

// The file: URL of `path` made absolute: "file://" and the path with "/" as separator
// ("file:///C:/…" for a path with a drive letter), percent-encoded with only "/" (and the
// drive's ":") kept.
std::string file_url(const std::filesystem::path& path);

}  // namespace kestrova
