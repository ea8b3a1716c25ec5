#include "kestrova/core/pages/statistics_page.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "kestrova/core/pages/charts.hpp"
#include "kestrova/core/pages/page_files.hpp"
#include "kestrova/core/pages/page_texts.hpp"
#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/html.hpp"
#include "kestrova/text/page_writer.hpp"
#include "kestrova/text/palette.hpp"
#include "kestrova/text/timestamps.hpp"

namespace kestrova {
namespace {

constexpr std::string_view kDash = "–";
constexpr std::size_t kTableDays = 30;

// A stored number (a latency) as the page shows it.
std::string number_text(const Json& value, std::string_view language) {
  if (value.is_null()) return std::string(kDash);
  return localized(value.dump(), language);
}

std::string time_text(const std::optional<std::int64_t>& moment) {
  return moment ? format_utc_seconds(static_cast<double>(*moment)) : std::string(kDash);
}

// The page's CSS, a rule a line. The font sizes of svg.wide and svg.narrow are those of
// CHART_LAYOUTS; the media query comes last, so that it overrides the rules above it.
std::vector<std::string> statistics_style() {
  using namespace palette;
  // Each text below is one CSS rule; the long ones are split over two literals.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  return {
      joined({"body{background:", PAGE, ";color:", TEXT,
              ";font:16px system-ui,sans-serif;margin:24px}"}),
      "main{max-width:1200px;margin:0 auto}h1{font-size:1.6em}h2{font-size:1.25em}",
      ".figures{list-style:none;display:grid;grid-template-columns:repeat(auto-fit,"
      "minmax(170px,1fr));gap:12px;margin:20px 0;padding:0}",
      joined({".figures li{background:", PANEL, ";border:1px solid ", BORDER,
              ";border-radius:8px;padding:12px 16px}"}),
      joined({".figures span{display:block;color:", LINK,
              ";font-size:.95em}.figures strong{display:block;margin-top:4px;font-size:2em;"
              "overflow-wrap:anywhere}.figures strong.time{font-size:1.25em}"}),
      "svg text{font-family:system-ui,sans-serif}svg.wide{font-size:16px}"
      "svg.narrow{font-size:13px}",
      joined({"figure{margin:20px 0;background:", PANEL, ";border:1px solid ", BORDER,
              ";border-radius:8px;padding:12px}figcaption{font-weight:600;margin-bottom:8px}"}),
      "svg{display:block;width:100%;height:auto}svg.narrow{display:none}",
      joined({"table{border-collapse:collapse;background:", PANEL, ";width:100%}"}),
      joined({"th,td{border:1px solid ", BORDER,
              ";padding:6px;text-align:left}td.n{text-align:right}td:first-child{white-space:"
              "nowrap}"}),
      joined({"th{background:", HEAD, "}.up{color:", GREEN, "}.down{color:", RED, "}"}),
      "@media (max-width:640px){body{margin:12px}svg.wide{display:none}"
      "svg.narrow{display:block}th,td{padding:4px;font-size:14px}}",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
}

// The totals in large figures.
void append_figures(PageWriter& out, const StatisticsTexts& t, std::string_view language,
                    const HistoryStatistics& statistics) {
  const std::optional<double> availability = availability_percent(statistics.up, statistics.down);
  char percent[32] = "";
  if (availability) std::snprintf(percent, sizeof percent, "%.1f %%", *availability);
  const auto figure = [&](const char* label, const std::string& value, const char* extra = "") {
    out.line(4, std::string("<li><span>") + label + "</span><strong" + extra + ">" +
                    html_escape(value) + "</strong></li>");
  };
  out.line(2, "<ul class=\"figures\">");
  figure(t.checks, grouped(statistics.records, language));
  figure(t.availability, availability ? localized(percent, language) : std::string(kDash));
  figure(t.median, statistics.latency ? number_text(statistics.latency->median, language) + " ms"
                                      : std::string(kDash));
  figure(t.first, time_text(statistics.first_checked_at), " class=\"time\"");
  figure(t.last, time_text(statistics.last_checked_at), " class=\"time\"");
  out.line(2, "</ul>");
}

// The two charts, each in its wide and its narrow form, or what stands in their place.
void append_charts(PageWriter& out, const StatisticsTexts& t, std::string_view language,
                   const HistoryStatistics& statistics) {
  if (statistics.days.empty()) {
    out.line(2, std::string("<p>") + t.empty + "</p>");
  } else {
    out.line(2, "<figure>");
    out.line(4, std::string("<figcaption>") + t.time_chart + "</figcaption>");
    for (const ChartLayout& layout : CHART_LAYOUTS)
      out.line(4, time_chart(layout, t, language, statistics.days));
    out.line(2, "</figure>");
  }
  out.line(2, "<figure>");
  out.line(4, std::string("<figcaption>") + t.errors_chart + "</figcaption>");
  if (statistics.errors.empty()) {
    out.line(4, std::string("<p>") + t.no_errors + "</p>");
  } else {
    const ErrorRows rows = error_rows(t, statistics.errors);
    for (const ChartLayout& layout : CHART_LAYOUTS)
      out.line(4, errors_chart(layout, t, language, rows));
  }
  out.line(2, "</figure>");
}

// The table of the last dates, newest first.
void append_table(PageWriter& out, const StatisticsTexts& t, std::string_view language,
                  const HistoryStatistics& statistics) {
  out.line(2, std::string("<h2>") + t.table + "</h2>");
  out.line(2, "<table>");
  out.line(4, "<thead>");
  out.line(6, "<tr>");
  for (const char* heading : t.headings) out.line(8, std::string("<th>") + heading + "</th>");
  out.line(6, "</tr>");
  out.line(4, "</thead>");
  std::string body = "<tbody>";
  if (statistics.days.empty())
    body += std::string("<tr><td colspan=\"4\">") + t.empty + "</td></tr>";
  const std::size_t shown = std::min(statistics.days.size(), kTableDays);
  for (std::size_t i = 0; i < shown; ++i) {
    const DayStatistics& day = statistics.days[statistics.days.size() - 1 - i];
    body += "<tr><td>" + day_text(day.day) + "</td><td class=\"n up\">" +
            grouped(day.up, language) + "</td><td class=\"n down\">" + grouped(day.down, language) +
            "</td><td class=\"n\">";
    body += day.median_latency_ms.is_null() ? std::string(kDash)
                                            : number_text(day.median_latency_ms, language) + " ms";
    body += "</td></tr>";
  }
  body += "</tbody>";
  out.line(4, body);
  out.line(2, "</table>");
}

}  // namespace

std::string statistics_page(std::string_view language, const HistoryStatistics& statistics,
                            const StatisticsPageInfo& info, std::string_view line_end) {
  const StatisticsTexts& t = statistics_texts(language);
  PageWriter out(line_end);
  out.start(i18n::page_language(language));
  out.head({"width=device-width", std::string(t.title) + " · Kestrova", statistics_style()});
  out.line(0, "<body>");
  out.line(0, "<main>");
  out.line(2, std::string("<h1>") + t.title + "</h1>");
  std::string note = std::string("<p>") + t.note + " " + t.made + ": " +
                     format_utc_seconds(static_cast<double>(info.made_at));
  if (info.days)
    note += " · " + std::string(t.window) + " " +
            grouped(static_cast<std::uint64_t>(*info.days), language) + " " + t.window_days;
  out.line(2, note + "</p>");
  append_figures(out, t, language, statistics);
  append_charts(out, t, language, statistics);
  append_table(out, t, language, statistics);
  out.line(0, "</main>");
  out.end();
  return std::move(out).finish();
}

std::filesystem::path open_statistics(const ConfigStore& store, const Context& context,
                                      std::optional<std::int64_t> days) {
  const HistoryStatistics statistics = history_statistics(context, days);
  const StatisticsPageInfo info{
      static_cast<std::int64_t>(std::floor(context.clock().wall_seconds())), days};
  // Made again from history.jsonl each time it is opened.
  return write_and_open(
      context,
      PageFile{std::string(STATISTICS_PAGE_FILE),
               statistics_page(store.language(), statistics, info, platform::native_line_end())},
      platform::Durability::rebuilt);
}

}  // namespace kestrova
