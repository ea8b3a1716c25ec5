// The page writer: line ends between lines only (and after the last on request), indents,
// the head's fixed order, and more of a line added to the line it is on.
#include "kestrova/text/page_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestrova {
namespace {

TEST(PageWriterTest, AWholePage) {
  PageWriter page("\r\n");
  page.start("de");
  page.head({"width=device-width", "Titel · X", {"a{b:c}", "d{e:f}"}});
  page.line(0, "<body>");
  page.line(2, "<p>");
  page.add("eins");
  page.add("</p>");
  page.end();
  EXPECT_EQ(std::move(page).finish(),
            "<!doctype html>\r\n<html lang=\"de\">\r\n<head>\r\n  <meta charset=\"utf-8\">\r\n"
            "  <meta name=\"viewport\" content=\"width=device-width\">\r\n"
            "  <title>Titel · X</title>\r\n  <style>\r\n    a{b:c}\r\n    d{e:f}\r\n"
            "  </style>\r\n</head>\r\n<body>\r\n  <p>eins</p>\r\n</body>\r\n</html>");
}

TEST(PageWriterTest, TheLastLineEndOnlyWhenAsked) {
  const auto written = [](bool last_line_end) {
    PageWriter page("\n");
    page.line(0, PAGE_DOCTYPE);
    page.add(html_start("en"));
    page.add(title_element("T"));
    page.line(4, "x");
    return std::move(page).finish(last_line_end);
  };
  EXPECT_EQ(written(false), "<!doctype html><html lang=\"en\"><title>T</title>\n    x");
  EXPECT_EQ(written(true), "<!doctype html><html lang=\"en\"><title>T</title>\n    x\n");
  EXPECT_EQ(PageWriter("\n").finish(), "");
  EXPECT_EQ(joined({"a{color:", "#123456", "}"}), "a{color:#123456}");
}

}  // namespace
}  // namespace kestrova
