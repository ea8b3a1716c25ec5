// printable_text: the form in which text from outside reaches a terminal or a notification.
#include "kestrova/text/utf8.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(PrintableText, ControlCharactersAndStrayBytesBecomeEscapesAndTheRestStays) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Not Found", "Not Found"},
      {"", ""},
      {"Dienst nicht verf\u00fcgbar \u2013 sp\u00e4ter \U0001F52D",
       "Dienst nicht verf\u00fcgbar \u2013 sp\u00e4ter \U0001F52D"},
      {"no\u00a0break", "no\u00a0break"},  // U+00A0 follows the C1 controls: printable
      {"\x1b]0;PWNED\x07\x1b[2J", "\\x1b]0;PWNED\\x07\\x1b[2J"},  // OSC, BEL, CSI
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\tline\r\nend", "tab\\x09line\\x0d\\x0aend"},
      {"del\x7f", "del\\x7f"},
      // C1 controls, U+0080 to U+009F, each byte of their UTF-8 form: the CSI U+009B, NEL.
      {"\xc2\x9b"
       "2J\xc2\x85\xc2\x80\xc2\x9f",
       "\\xc2\\x9b2J\\xc2\\x85\\xc2\\x80\\xc2\\x9f"},
      // No UTF-8: a stray continuation byte, an overlong form, a sequence cut short.
      {"caf\xe9 \x80 \xc0\xaf \xe2\x82", "caf\\xe9 \\x80 \\xc0\\xaf \\xe2\\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printable_text(c.text), c.shown);
    EXPECT_EQ(printable_text(c.text, SHOWN_TEXT_LIMIT), c.shown);
  }
}

TEST(PrintableText, ALongerTextIsCutToTheLimitWithAMarkAndNoEscapeCutApart) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {std::string(10, 'x'), 10, std::string(10, 'x')},
      {std::string(11, 'x'), 10, "xxxxxxx..."},
      // Characters count, not bytes.
      {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", 10,
       "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"},
      {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", 10,
       "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4..."},
      // An escape is four characters; one that would reach past the mark is left out whole.
      {"abcdef\x1b", 10, "abcdef\\x1b"},
      {"abcdef\x1bg", 10, "abcdef..."},
      {"abcde\x1b\x1b", 10, "abcde..."},
      {std::string(100000, '\x1b'), 10, "\\x1b..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string shown = printable_text(c.text, c.limit);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(character_count(shown), c.limit);
  }
}

}  // namespace
}  // namespace kestrova
