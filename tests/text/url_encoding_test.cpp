// Percent-encoding and file: addresses.
#include <gtest/gtest.h>

#include "kestrova/text/url_encoding.hpp"

namespace kestrova {
namespace {

// Encoding works on UTF-8 bytes with upper-case hex digits, so one character can yield several
// escapes: the dash U+2013 becomes %E2%80%93.
TEST(PercentEncodeTest, KeepsOnlyUnreservedCharacters) {
  struct Case {
    const char* text;
    // Extra characters to leave as they are, besides the unreserved ones.
    const char* keep;
    const char* encoded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b+c", "", "a%20b%2Bc"},
      {"line\nnext\r", "", "line%0Anext%0D"},
      {"key: /path?&=#%", "", "key%3A%20%2Fpath%3F%26%3D%23%25"},
      {"Kestrova 0.1.7 \u2013 Fehlermeldung", "", "Kestrova%200.1.7%20%E2%80%93%20Fehlermeldung"},
      {"h\u00e4ngen", "", "h%C3%A4ngen"},
      {"\x7f\x01", "", "%7F%01"},
      {"a/b c", "/", "a/b%20c"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.text, c.keep), c.encoded) << c.text;
}

// Slashes stay as separators, while # and ? are escaped because they would start a fragment or a
// query. A drive path gains a leading slash and keeps its colon.
TEST(FileUriTest, EncodesEachSegment) {
  EXPECT_EQ(file_url("/home/user/.local/state/Tarnwick/Kestrova"),
            "file:///home/user/.local/state/Tarnwick/Kestrova");
  EXPECT_EQ(file_url("/tmp/a b/#x?/\u00e4%"), "file:///tmp/a%20b/%23x%3F/%C3%A4%25");
  EXPECT_EQ(file_url("C:/Users/J D"), "file:///C:/Users/J%20D");
}

}  // namespace
}  // namespace kestrova
