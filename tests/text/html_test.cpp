// Escaping and file: addresses for the generated pages.
#include "kestrova/text/html.hpp"
#include "kestrova/text/url_encoding.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(HtmlTest, EscapesTheFiveSpecialCharactersOnly) {
  EXPECT_EQ(html_escape(R"(<b class="x">Tom & 'Jerry'</b> ä –)"),
            "&lt;b class=&quot;x&quot;&gt;Tom &amp; &#x27;Jerry&#x27;&lt;/b&gt; ä –");
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(html_escape(""), "");
}

TEST(HtmlTest, PercentEncodingKeepsOnlyUnreservedAndSafeCharacters) {
  EXPECT_EQ(percent_encode("aZ09_.-~/", "/"), "aZ09_.-~/");
  EXPECT_EQ(percent_encode("a b+c?d#e%f&g:h@i"), "a%20b%2Bc%3Fd%23e%25f%26g%3Ah%40i");
  EXPECT_EQ(percent_encode("ä€"), "%C3%A4%E2%82%AC");
  EXPECT_EQ(percent_encode("x@y/z", "@"), "x@y%2Fz");
}

TEST(HtmlTest, FileUrlsOfAbsoluteAndRelativePaths) {
  EXPECT_EQ(file_url("/home/anna/.local/state/Tarnwick/Kestrova/meldearchiv.csv"),
            "file:///home/anna/.local/state/Tarnwick/Kestrova/meldearchiv.csv");
  EXPECT_EQ(file_url("/home/Jürgen Ö/a&b'c\"<d>#?%.html"),
            "file:///home/J%C3%BCrgen%20%C3%96/a%26b%27c%22%3Cd%3E%23%3F%25.html");
  EXPECT_EQ(file_url("rel/page.html"),
            "file://" + percent_encode(std::filesystem::current_path().generic_string(), "/") +
                "/rel/page.html");
}

}  // namespace
}  // namespace kestrova
