// The one writer of the HTML pages: the doctype, the language, the head with its title and
// style, lines with their indent and their line end, and the finish.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

inline constexpr std::string_view PAGE_DOCTYPE = "<!doctype html>";
inline constexpr std::string_view PAGE_CHARSET = "<meta charset=\"utf-8\">";

// The html element's start tag in the page's language ("<html lang=\"de\">").
std::string html_start(std::string_view language);
// "<title>" + `title` + "</title>", the title as it stands.
std::string title_element(std::string_view title);

// What a page's head holds besides its character set.
struct PageHead {
  std::string_view viewport;       // the viewport meta element's content
  std::string_view title;          // the whole title, as it stands
  std::vector<std::string> style;  // the CSS rules, one a line
};

// The parts one after the other: a CSS rule with the palette's colours in it.
std::string joined(std::initializer_list<std::string_view> parts);

// A page written line by line: each line begins `indent` spaces in, and `line_end` stands
// between two lines (after the last one only when the finish asks for it).
class PageWriter {
 public:
  explicit PageWriter(std::string_view line_end) : line_end_(line_end) {}

  // A new line.
  void line(std::size_t indent, std::string_view text);
  // More of the current line.
  void add(std::string_view text) { out_ += text; }

  // The doctype and the html element's start tag, a line each.
  void start(std::string_view language);
  // <head> with the character set, the viewport, the title and the style, up to </head>.
  void head(const PageHead& head);
  // The end of the body and of the page, a line each.
  void end();

  // The page written so far, with `line_end` after its last line when `last_line_end`.
  std::string finish(bool last_line_end = false) &&;

 private:
  std::string out_;
  std::string line_end_;
  bool started_ = false;
};

}  // namespace kestrova
