#include "kestrova/text/page_writer.hpp"

#include <utility>

namespace kestrova {

std::string html_start(std::string_view language) {
  std::string out = "<html lang=\"";
  out += language;
  out += "\">";
  return out;
}

std::string title_element(std::string_view title) {
  std::string out = "<title>";
  out += title;
  out += "</title>";
  return out;
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

void PageWriter::line(std::size_t indent, std::string_view text) {
  if (started_) out_ += line_end_;
  started_ = true;
  out_.append(indent, ' ');
  out_ += text;
}

void PageWriter::start(std::string_view language) {
  line(0, PAGE_DOCTYPE);
  line(0, html_start(language));
}

void PageWriter::head(const PageHead& head) {
  line(0, "<head>");
  line(2, PAGE_CHARSET);
  line(2, "<meta name=\"viewport\" content=\"");
  add(head.viewport);
  add("\">");
  line(2, title_element(head.title));
  line(2, "<style>");
  for (const std::string& rule : head.style) line(4, rule);
  line(2, "</style>");
  line(0, "</head>");
}

void PageWriter::end() {
  line(0, "</body>");
  line(0, "</html>");
}

std::string PageWriter::finish(bool last_line_end) && {
  if (last_line_end) out_ += line_end_;
  return std::move(out_);
}

}  // namespace kestrova
