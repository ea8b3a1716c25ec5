#include "kestrova/core/pages/history_pages.hpp"

#include <algorithm>
#include <vector>

#include "kestrova/core/history/history.hpp"
#include "kestrova/core/pages/page_files.hpp"
#include "kestrova/core/pages/page_texts.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/html.hpp"
#include "kestrova/text/page_writer.hpp"
#include "kestrova/text/palette.hpp"
#include "kestrova/text/url_encoding.hpp"

namespace kestrova {
namespace {

constexpr std::string_view kDash = "–";
constexpr auto kBlock = static_cast<std::uint64_t>(HISTORY_BLOCK_SIZE);

// One table row from its finished cells.
void append_row(std::string& out, const HistoryTexts& t, std::string_view time,
                std::string_view status, std::string_view duration, std::string_view http,
                std::string_view error) {
  const char* status_text = status == "up" ? t.up : status == "down" ? t.down : t.unknown;
  out += "<tr><td>";
  append_html_escaped(out, time);
  out += "</td><td class='";
  append_html_escaped(out, status);
  out += "'>";
  out += status_text;
  out += "</td><td>";
  append_html_escaped(out, duration);
  out += " ms</td><td>";
  append_html_escaped(out, http);
  out += "</td><td>";
  append_html_escaped(out, error);
  out += "</td></tr>";
}

// The pages' CSS, a rule a line.
std::vector<std::string> history_style() {
  using namespace palette;
  return {
      joined({"body{background:", PAGE, ";color:", TEXT, ";font:16px system-ui;margin:24px}"}),
      joined({"a{color:", LINK,
              "}.actions,.pages{display:flex;gap:16px;flex-wrap:wrap;margin:16px 0}"}),
      joined({"table{border-collapse:collapse;background:", PANEL, ";width:100%}"}),
      joined({"th,td{border:1px solid ", BORDER, ";padding:6px;text-align:left}"}),
      joined({"th{position:sticky;top:0;background:", HEAD, "}.up{color:", GREEN,
              "}.down{color:", RED, "}"}),
  };
}

}  // namespace

std::string history_page_file_name(std::uint64_t page) {
  return page <= 1 ? "meldehistorie.html" : "meldehistorie-" + std::to_string(page) + ".html";
}

std::string history_range_line(std::string_view language, std::uint64_t page, std::uint64_t pages,
                               std::uint64_t records) {
  const std::uint64_t first = records == 0 ? 0 : (page - 1) * kBlock + 1;
  const std::uint64_t last = std::min(page * kBlock, records);
  return std::string(history_texts(language).page) + " " + std::to_string(page) + "/" +
         std::to_string(pages) + " · " + std::to_string(first) + "–" + std::to_string(last) +
         " / " + std::to_string(records);
}

std::string history_navigation(std::string_view language, std::uint64_t page, std::uint64_t pages) {
  const HistoryTexts& t = history_texts(language);
  std::string out;
  if (page > 1) {
    out += "<a href=\"" + history_page_file_name(page - 1) + "\">← " + t.newer + "</a>";
  }
  if (page < pages) {
    if (!out.empty()) out += " · ";
    out += "<a href=\"meldehistorie-" + std::to_string(page + 1) + ".html\">" + t.older + " →</a>";
  }
  return out;
}

void append_history_row(std::string& out, std::string_view language, const RecordReader& record,
                        std::string& scratch) {
  const RecordField* checked_at = record.find("checked_at");
  const auto absent = [](const RecordField* field) {
    return !field || field->kind == RecordValueKind::null;
  };
  // The time as the archives show it.
  const std::string_view time = absent(checked_at) ? kDash : archive_value(*checked_at, scratch);
  const RecordField* status = record.find("status");
  const RecordField* latency = record.find("latency_ms");
  const RecordField* http = record.find("http_status");
  const RecordField* error = record.find("error_class");
  append_row(out, history_texts(language), time,
             status && status->kind == RecordValueKind::string ? status->text : "unknown",
             absent(latency) ? kDash : latency->text,
             absent(http) || http->zero ? kDash : http->text,
             absent(error) || (error->kind == RecordValueKind::string && error->text.empty())
                 ? kDash
                 : error->text);
}

std::string history_page(std::string_view language, std::uint64_t page, std::uint64_t pages,
                         std::uint64_t records, std::string_view rows,
                         const HistoryPageLinks& links, std::string_view line_end) {
  const HistoryTexts& t = history_texts(language);
  const std::string navigation = history_navigation(language, page, pages);
  PageWriter out(line_end);
  const auto line = [&](std::size_t indent, std::string_view text) { out.line(indent, text); };
  out.start(i18n::page_language(language));
  out.head({"width=device-width", std::string(t.title) + " · Kestrova", history_style()});
  line(0, "<body>");
  line(2, std::string("<h1>") + t.title + "</h1>");
  line(2, std::string("<p>") + t.note + "</p>");
  line(2, "<p>" + history_range_line(language, page, pages, records) + "</p>");
  line(2, "<div class=\"actions\">");
  line(4, std::string("<strong>") + t.archive + ":</strong>");
  line(4, "<a href=\"" + html_escape(links.csv_url) + "\" download>CSV</a>");
  line(4, "<a href=\"" + html_escape(links.txt_url) + "\" download>TXT</a>");
  line(2, "</div>");
  line(2, "<div class=\"pages\">" + navigation + "</div>");
  line(2, "<table>");
  line(4, "<thead>");
  line(6, "<tr>");
  for (const char* heading : t.headings) line(8, std::string("<th>") + heading + "</th>");
  line(6, "</tr>");
  line(4, "</thead>");
  std::string body = "<tbody>";
  if (rows.empty()) {
    body += std::string("<tr><td colspan=\"5\">") + t.empty + "</td></tr>";
  } else {
    body += rows;
  }
  body += "</tbody>";
  line(4, body);
  line(2, "</table>");
  line(2, "<div class=\"pages\">" + navigation + "</div>");
  line(2, "<p><a href=\"" + html_escape(links.guide_url) + "\">" + t.guide + "</a></p>");
  out.end();
  return std::move(out).finish();
}

std::filesystem::path open_history(const ConfigStore& store, const Context& context,
                                   const std::string& guide_url) {
  const std::filesystem::path& root = context.paths().root;
  const std::filesystem::path& history = context.paths().history;
  // One reading learns the archives' columns and where each record's line begins. The
  // archives and the pages are then written from the records up to where it ended, so they
  // all show the same records however the file grows meanwhile.
  const HistoryScan scan = scan_history(history, true);
  const char* line_end = platform::native_line_end();
  for (const std::string format : {"csv", "txt"}) {
    const std::filesystem::path path = root / ("meldearchiv." + format);
    const std::uint64_t records = write_history_archive(history, scan, format, path, line_end);
    log_event(context, "history_exported",
              Json{{"format", format}, {"records", records}, {"file", path.filename().string()}});
  }

  const std::string lang = store.language();
  const HistoryPageLinks links{file_url(root / "meldearchiv.csv"),
                               file_url(root / "meldearchiv.txt"), guide_url};
  const std::vector<std::uint64_t>& starts = scan.record_starts;
  const std::uint64_t total = starts.size();
  const std::uint64_t pages = total == 0 ? 1 : (total + kBlock - 1) / kBlock;
  RecordReader reader;
  std::string scratch;
  std::vector<std::string> block(kBlock);
  std::string rows;
  // Page p holds the records p*300 to (p-1)*300+1 counted from the newest, in that order.
  const auto page_of = [&](std::uint64_t page) {
    rows.clear();
    if (total > 0) {
      const std::uint64_t newest = total - 1 - (page - 1) * kBlock;
      const std::uint64_t oldest = total - std::min(page * kBlock, total);
      const std::uint64_t wanted = newest - oldest + 1;
      std::size_t count = 0;
      read_history_lines(
          history,
          [&](std::string_view line, std::uint64_t) {
            if (reader.read(line)) {
              block[count].clear();
              append_history_row(block[count], lang, reader, scratch);
              ++count;
            }
            return count < wanted;
          },
          starts[oldest], scan.end);
      for (std::size_t i = count; i > 0; --i) rows += block[i - 1];
    }
    return PageFile{history_page_file_name(page),
                    history_page(lang, page, pages, total, rows, links, line_end)};
  };
  // The pages are made again from history.jsonl each time the history is opened.
  return write_and_open(context, pages, page_of, platform::Durability::rebuilt);
}

}  // namespace kestrova
