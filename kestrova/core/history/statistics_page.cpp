#include "kestrova/core/history/statistics_page.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "kestrova/core/state/output_file.hpp"
#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/html.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/url_encoding.hpp"

namespace kestrova {
namespace {

struct PageTexts {
  const char* title;
  const char* note;
  const char* window;  // followed by the number of days
  const char* window_days;
  const char* made;
  const char* checks;
  const char* availability;
  const char* median;
  const char* first;
  const char* last;
  const char* up;
  const char* down;
  const char* latency_legend;
  const char* time_chart;
  const char* time_chart_title;  // followed by the dates and the span
  const char* spans[4];
  const char* errors_chart;
  const char* errors_title;
  const char* other_classes;
  const char* no_errors;
  const char* table;
  const char* headings[4];
  const char* empty;
};

constexpr i18n::Bilingual<PageTexts> kTexts{
    {
        "Statistics of the local report history",
        "This file is generated locally only, anew each time it is opened.",
        "Last",
        "days",
        "Made",
        "Checks",
        "Availability",
        "Median latency",
        "First check",
        "Last check",
        "Reachable",
        "Not reachable",
        "Median latency (ms, right axis)",
        "Checks over time",
        "Checks and median latency",
        {"per day", "per week", "per month", "per year"},
        "Failed checks by kind of error",
        "Failed checks by kind of error",
        "other kinds",
        "No failed check.",
        "The last 30 days with checks",
        {"Date", "Reachable", "Not reachable", "Median latency"},
        "No MPC check yet.",
    },
    {
        "Statistik der eigenen Meldehistorie",
        "Diese Datei wird ausschließlich lokal erzeugt, bei jedem Öffnen neu.",
        "Letzte",
        "Tage",
        "Erstellt",
        "Prüfungen",
        "Erreichbarkeit",
        "Median der Laufzeit",
        "Erste Prüfung",
        "Letzte Prüfung",
        "Erreichbar",
        "Nicht erreichbar",
        "Median der Laufzeit (ms, rechte Achse)",
        "Prüfungen im Zeitverlauf",
        "Prüfungen und Median der Laufzeit",
        {"pro Tag", "pro Woche", "pro Monat", "pro Jahr"},
        "Fehlgeschlagene Prüfungen nach Fehlerart",
        "Fehlgeschlagene Prüfungen nach Fehlerart",
        "weitere Arten",
        "Keine fehlgeschlagene Prüfung.",
        "Die letzten 30 Tage mit Prüfungen",
        {"Datum", "Erreichbar", "Nicht erreichbar", "Median der Laufzeit"},
        "Noch keine MPC-Prüfung.",
    },
};

constexpr std::string_view kDash = "–";
constexpr const char* kGreen = "#56d28b";  // the icon's colours
constexpr const char* kRed = "#ef5b5b";
constexpr const char* kLine = "#8bc9ff";
constexpr const char* kGrid = "#2c557d";
constexpr const char* kText = "#edf4fb";
constexpr std::size_t kTableDays = 30;
constexpr std::size_t kErrorRows = 8;

using std::chrono::sys_days;
using std::chrono::year_month_day;

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if (value % divisor < 0) --quotient;
  return quotient;
}

year_month_day date_of(std::int64_t day) {
  return year_month_day{sys_days{std::chrono::days{day}}};
}

// The Monday on or before `day` (1970-01-01 was a Thursday).
std::int64_t week_start(std::int64_t day) { return day - (day + 3 - floor_div(day + 3, 7) * 7); }

// The number of the bar that holds `day`, counted in the bar's span.
std::int64_t bar_key(BarSpan span, std::int64_t day) {
  switch (span) {
    case BarSpan::day:
      return day;
    case BarSpan::week:
      return floor_div(week_start(day), 7);
    case BarSpan::month: {
      const year_month_day ymd = date_of(day);
      return static_cast<std::int64_t>(static_cast<int>(ymd.year())) * 12 +
             static_cast<unsigned>(ymd.month()) - 1;
    }
    case BarSpan::year:
      return static_cast<int>(date_of(day).year());
  }
  return day;
}

// What a bar's label shows: its first date, or its month or year.
std::string bar_label(BarSpan span, std::int64_t key) {
  switch (span) {
    case BarSpan::day:
      return day_text(key);
    case BarSpan::week:
      return day_text(key * 7 + 4);  // Mondays are the days 4 apart from a multiple of 7
    case BarSpan::month: {
      const std::int64_t month = key - floor_div(key, 12) * 12 + 1;
      std::string year = std::to_string(floor_div(key, 12));
      if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
      return year + (month < 10 ? "-0" : "-") + std::to_string(month);
    }
    case BarSpan::year:
      return std::to_string(key);
  }
  return {};
}

// A number for the page: the decimal point a comma in German.
std::string localized(std::string text, std::string_view language) {
  if (!i18n::english(language)) std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

// A whole number with its thousands grouped (1,234,567 / 1.234.567).
std::string grouped(std::uint64_t value, std::string_view language) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += i18n::english(language) ? ',' : '.';
    out += digits[i];
  }
  return out;
}

// A stored number (a latency) as the page shows it.
std::string number_text(const Json& value, std::string_view language) {
  if (value.is_null()) return std::string(kDash);
  return localized(value.dump(), language);
}

// A coordinate of the drawing, to one decimal.
std::string at(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string out = text;
  if (out.size() > 2 && out.ends_with(".0")) out.resize(out.size() - 2);
  return out == "-0" ? "0" : out;
}

// A tick's label: as many decimals as the step between ticks needs.
std::string tick_text(double value, double step, std::string_view language) {
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return localized(text, language);
}

// Roughly how wide a text of `size` pixels is: the charts have no way to measure it.
double text_width(std::string_view text, double size) {
  std::size_t characters = 0;
  for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return static_cast<double>(characters) * size * 0.6;
}

// One of the two drawings of each chart.
struct Layout {
  const char* kind;  // "wide" or "narrow", the class that the page's CSS shows or hides
  double width;
  double height;
  double font;  // the text size that the page's CSS gives this form (svg.wide, svg.narrow)
  std::size_t max_bars;
  std::size_t max_labels;
  double label_width;  // of the error chart's names
};

constexpr Layout kLayouts[] = {
    {"wide", 960, 360, 16, 120, 8, 240},
    {"narrow", 360, 320, 13, 40, 3, 120},
};

struct Bar {
  std::int64_t key = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::vector<double> medians;  // of its days
  std::optional<double> median;
};

std::vector<Bar> bars_of(const std::vector<DayStatistics>& days, BarSpan span) {
  const std::int64_t first = bar_key(span, days.front().day);
  const std::int64_t last = bar_key(span, days.back().day);
  std::vector<Bar> bars(static_cast<std::size_t>(last - first + 1));
  for (std::size_t i = 0; i < bars.size(); ++i) bars[i].key = first + static_cast<std::int64_t>(i);
  for (const DayStatistics& day : days) {
    Bar& bar = bars[static_cast<std::size_t>(bar_key(span, day.day) - first)];
    bar.up += day.up;
    bar.down += day.down;
    if (!day.median_latency_ms.is_null())
      bar.medians.push_back(day.median_latency_ms.get<double>());
  }
  for (Bar& bar : bars) {
    if (bar.medians.empty()) continue;
    std::sort(bar.medians.begin(), bar.medians.end());
    bar.median = bar.medians[nearest_rank(50, bar.medians.size()) - 1];
  }
  return bars;
}

void append_text(std::string& out, double x, double y, std::string_view anchor,
                 std::string_view fill, std::string_view text) {
  out += "<text x=\"" + at(x) + "\" y=\"" + at(y) + "\" text-anchor=\"" + std::string(anchor) +
         "\" fill=\"" + std::string(fill) + "\">";
  append_html_escaped(out, text);
  out += "</text>";
}

void append_rect(std::string& out, double x, double y, double w, double h, std::string_view fill) {
  out += "<rect x=\"" + at(x) + "\" y=\"" + at(y) + "\" width=\"" + at(w) + "\" height=\"" + at(h) +
         "\" fill=\"" + std::string(fill) + "\"/>";
}

void append_line(std::string& out, double x1, double y1, double x2, double y2,
                 std::string_view stroke) {
  out += "<line x1=\"" + at(x1) + "\" y1=\"" + at(y1) + "\" x2=\"" + at(x2) + "\" y2=\"" + at(y2) +
         "\" stroke=\"" + std::string(stroke) + "\"/>";
}

std::string svg_open(const Layout& layout, double height, std::string_view title) {
  std::string out = "<svg class=\"" + std::string(layout.kind) + "\" role=\"img\" viewBox=\"0 0 " +
                    at(layout.width) + " " + at(height) +
                    "\" width=\"100%\" preserveAspectRatio=\"xMidYMid meet\"><title>";
  append_html_escaped(out, title);
  out += "</title>";
  return out;
}

// The legend in rows across the top; returns the height it takes.
double append_legend(std::string& out, const Layout& layout, const PageTexts& t) {
  const double box = layout.font * 0.8;
  double x = 8;
  double y = layout.font + 4;
  const std::pair<const char*, const char*> items[] = {
      {t.up, kGreen}, {t.down, kRed}, {t.latency_legend, kLine}};
  out += "<g class=\"legend\">";
  for (const auto& [label, colour] : items) {
    const double width = box + 6 + text_width(label, layout.font) + 18;
    if (x > 8 && x + width > layout.width) {
      x = 8;
      y += layout.font + 8;
    }
    if (colour == kLine) {
      out += "<line x1=\"" + at(x) + "\" y1=\"" + at(y - box / 2) + "\" x2=\"" + at(x + box) +
             "\" y2=\"" + at(y - box / 2) + "\" stroke=\"" + kLine + "\" stroke-width=\"3\"/>";
    } else {
      append_rect(out, x, y - box, box, box, colour);
    }
    append_text(out, x + box + 6, y, "start", kText, label);
    x += width;
  }
  out += "</g>";
  return y + 10;
}

std::string time_chart(const Layout& layout, const PageTexts& t, std::string_view language,
                       const std::vector<DayStatistics>& days) {
  const BarSpan span = bar_span(days.front().day, days.back().day, layout.max_bars);
  const std::vector<Bar> bars = bars_of(days, span);
  const std::string title = std::string(t.time_chart_title) + " " +
                            t.spans[static_cast<int>(span)] + ", " + day_text(days.front().day) +
                            " – " + day_text(days.back().day);
  std::string out = svg_open(layout, layout.height, title);
  const double top = append_legend(out, layout, t) + 8;
  const double left = layout.font * 3.6;
  const double right = layout.font * 3.6;
  const double bottom = layout.font * 2.4;
  const double plot_width = layout.width - left - right;
  const double plot_height = layout.height - top - bottom;
  const double base = top + plot_height;

  std::uint64_t most = 0;
  double slowest = 0;
  for (const Bar& bar : bars) {
    most = std::max(most, bar.up + bar.down);
    if (bar.median) slowest = std::max(slowest, *bar.median);
  }
  const std::vector<double> count_ticks = round_ticks(static_cast<double>(most), 5, 1);
  const std::vector<double> latency_ticks = round_ticks(slowest, 5);
  const double count_top = count_ticks.back();
  const double latency_top = latency_ticks.back();
  const double count_step = count_ticks[1] - count_ticks[0];
  const double latency_step = latency_ticks[1] - latency_ticks[0];

  // The axes: grid lines at the checks' ticks, labels left; the latency's labels right.
  out += "<g class=\"axes\">";
  for (const double tick : count_ticks) {
    const double y = base - tick / count_top * plot_height;
    append_line(out, left, y, layout.width - right, y, kGrid);
    append_text(out, left - 6, y + layout.font * 0.35, "end", kText,
                tick_text(tick, count_step, language));
  }
  for (const double tick : latency_ticks) {
    const double y = base - tick / latency_top * plot_height;
    append_text(out, layout.width - right + 6, y + layout.font * 0.35, "start", kLine,
                tick_text(tick, latency_step, language));
  }
  // Dates under the bars, at most max_labels of them, evenly apart.
  const std::size_t every = (bars.size() + layout.max_labels - 1) / layout.max_labels;
  const double slot = plot_width / static_cast<double>(bars.size());
  for (std::size_t i = 0; i < bars.size(); i += every) {
    const std::string label = bar_label(span, bars[i].key);
    const double half = text_width(label, layout.font) / 2;
    const double centre = left + (static_cast<double>(i) + 0.5) * slot;
    append_line(out, centre, base, centre, base + 4, kText);
    const double x = std::clamp(centre, half + 2, layout.width - half - 2);
    append_text(out, x, base + layout.font + 6, "middle", kText, label);
  }
  out += "</g>";

  // The bars: reachable from the axis up, not reachable on top of them.
  const double bar_width = std::min(slot * 0.8, layout.font * 4);
  out += "<g class=\"bars\">";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& bar = bars[i];
    if (bar.up + bar.down == 0 && !bar.median) continue;
    const double x = left + static_cast<double>(i) * slot + (slot - bar_width) / 2;
    const double up_height = static_cast<double>(bar.up) / count_top * plot_height;
    const double down_height = static_cast<double>(bar.down) / count_top * plot_height;
    out += "<g><title>";
    std::string tip = bar_label(span, bar.key) + ": " + t.up + " " + grouped(bar.up, language) +
                      ", " + t.down + " " + grouped(bar.down, language);
    if (bar.median)
      tip += ", " + std::string(t.median) + " " + localized(at(*bar.median), language) + " ms";
    append_html_escaped(out, tip);
    out += "</title>";
    if (bar.up > 0) append_rect(out, x, base - up_height, bar_width, up_height, kGreen);
    if (bar.down > 0)
      append_rect(out, x, base - up_height - down_height, bar_width, down_height, kRed);
    out += "</g>";
  }
  out += "</g>";

  // The latency: a line through the bars' medians, broken where a bar has none; a dot at each
  // when there are few, and always at one that stands alone.
  std::string path;
  bool drawing = false;
  std::string dots;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (!bars[i].median) {
      drawing = false;
      continue;
    }
    const double x = left + (static_cast<double>(i) + 0.5) * slot;
    const double y = base - *bars[i].median / latency_top * plot_height;
    path += (drawing ? " L" : (path.empty() ? "M" : " M")) + at(x) + " " + at(y);
    drawing = true;
    const bool alone =
        (i == 0 || !bars[i - 1].median) && (i + 1 == bars.size() || !bars[i + 1].median);
    if (bars.size() <= 60 || alone) {
      dots +=
          "<circle cx=\"" + at(x) + "\" cy=\"" + at(y) + "\" r=\"3.5\" fill=\"" + kLine + "\"/>";
    }
  }
  out += "<g class=\"latency\">";
  if (!path.empty()) {
    out += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + kLine +
           "\" stroke-width=\"2.5\" stroke-linejoin=\"round\"/>";
  }
  out += dots + "</g>";
  append_line(out, left, base, layout.width - right, base, kText);
  out += "</svg>";
  return out;
}

using ErrorRows = std::vector<std::pair<std::string, std::uint64_t>>;

// The error chart's rows: the classes by count, most first (of equal counts the first in
// name order), and beyond kErrorRows - 1 of them the rest together in the last row.
ErrorRows error_rows(const PageTexts& t, const std::map<std::string, std::uint64_t>& errors) {
  using Entry = std::map<std::string, std::uint64_t>::value_type;
  std::vector<const Entry*> order;
  order.reserve(errors.size());
  for (const Entry& entry : errors) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry* a, const Entry* b) { return a->second > b->second; });
  ErrorRows rows;
  const std::size_t named = order.size() > kErrorRows ? kErrorRows - 1 : order.size();
  for (std::size_t i = 0; i < named; ++i) rows.emplace_back(order[i]->first, order[i]->second);
  if (named < order.size()) {
    std::uint64_t rest = 0;
    for (std::size_t i = named; i < order.size(); ++i) rest += order[i]->second;
    rows.emplace_back(t.other_classes, rest);
  }
  return rows;
}

std::string errors_chart(const Layout& layout, const PageTexts& t, std::string_view language,
                         const ErrorRows& rows) {
  std::uint64_t total = 0;
  for (const auto& row : rows) total += row.second;
  const double row_height = layout.font * 2;
  const double top = 8;
  const double bottom = layout.font * 2.2;
  const double height = top + row_height * static_cast<double>(rows.size()) + bottom;
  const double left = layout.label_width;
  const double right = layout.font * 4;
  const double plot_width = layout.width - left - right;
  const double base = top + row_height * static_cast<double>(rows.size());
  const std::vector<double> ticks = round_ticks(static_cast<double>(rows.front().second), 4, 1);
  const double step = ticks[1] - ticks[0];

  std::string out = svg_open(layout, height, t.errors_title);
  out += "<g class=\"axes\">";
  for (const double tick : ticks) {
    const double x = left + tick / ticks.back() * plot_width;
    append_line(out, x, top, x, base + 4, kGrid);
    append_text(out, x, base + layout.font + 6, "middle", kText, tick_text(tick, step, language));
  }
  out += "</g><g class=\"bars\">";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [name, count] = rows[i];
    const double y = top + row_height * static_cast<double>(i);
    const double length = static_cast<double>(count) / ticks.back() * plot_width;
    // A long name is cut to what fits beside the bars.
    std::string shown = name;
    const auto fits = static_cast<std::size_t>((layout.label_width - 10) / (layout.font * 0.6));
    if (text_width(shown, layout.font) > layout.label_width - 10 && fits > 1) {
      std::size_t cut = 0;
      for (std::size_t n = 0; cut < shown.size() && n < fits - 1; ++cut) {
        if ((static_cast<unsigned char>(shown[cut]) & 0xC0) != 0x80) ++n;
      }
      while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) ++cut;
      shown = shown.substr(0, cut) + "…";
    }
    const double percent = 100.0 * static_cast<double>(count) / static_cast<double>(total);
    char share[32];
    std::snprintf(share, sizeof share, "%.1f", percent);
    out += "<g><title>";
    append_html_escaped(
        out, name + ": " + grouped(count, language) + " (" + localized(share, language) + " %)");
    out += "</title>";
    append_text(out, left - 8, y + row_height * 0.5 + layout.font * 0.35, "end", kText, shown);
    append_rect(out, left, y + row_height * 0.2, std::max(length, 1.0), row_height * 0.6, kRed);
    append_text(out, left + length + 6, y + row_height * 0.5 + layout.font * 0.35, "start", kText,
                grouped(count, language));
    out += "</g>";
  }
  out += "</g>";
  append_line(out, left, top, left, base, kText);
  out += "</svg>";
  return out;
}

std::string time_text(const std::optional<std::int64_t>& moment) {
  return moment ? format_utc_seconds(static_cast<double>(*moment)) : std::string(kDash);
}

}  // namespace

BarSpan bar_span(std::int64_t first_day, std::int64_t last_day, std::size_t max_bars) {
  for (const BarSpan span : {BarSpan::day, BarSpan::week, BarSpan::month}) {
    const std::int64_t bars = bar_key(span, last_day) - bar_key(span, first_day) + 1;
    if (bars <= static_cast<std::int64_t>(max_bars)) return span;
  }
  return BarSpan::year;
}

std::vector<double> round_ticks(double max, std::size_t max_ticks, double min_step) {
  if (!(max > 0)) return {0, 1};
  const double rough =
      std::max(max / static_cast<double>(std::max<std::size_t>(max_ticks, 1)), min_step);
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  double step = 10 * power;
  for (const double factor : {1.0, 2.0, 5.0}) {
    if (factor * power >= rough * (1 - 1e-9)) {
      step = factor * power;
      break;
    }
  }
  std::vector<double> ticks;
  const auto count = static_cast<std::size_t>(std::ceil(max / step - 1e-9));
  for (std::size_t i = 0; i <= std::max<std::size_t>(count, 1); ++i) {
    ticks.push_back(static_cast<double>(i) * step);
  }
  return ticks;
}

std::string statistics_page(std::string_view language, const HistoryStatistics& statistics,
                            const StatisticsPageInfo& info, std::string_view line_end) {
  const PageTexts& t = kTexts.pick(language);
  std::string out;
  const auto line = [&](std::size_t indent, std::string_view text) {
    if (!out.empty()) out += line_end;
    out.append(indent, ' ');
    out += text;
  };
  line(0, "<!doctype html>");
  line(0, std::string("<html lang=\"") + i18n::page_language(language) + "\">");
  line(0, "<head>");
  line(2, "<meta charset=\"utf-8\">");
  line(2, "<meta name=\"viewport\" content=\"width=device-width\">");
  line(2, std::string("<title>") + t.title + " · Kestrova</title>");
  line(2, "<style>");
  line(4, "body{background:#07101e;color:#edf4fb;font:16px system-ui,sans-serif;margin:24px}");
  line(4, "main{max-width:1200px;margin:0 auto}h1{font-size:1.6em}h2{font-size:1.25em}");
  line(4,
       ".figures{list-style:none;display:grid;grid-template-columns:repeat(auto-fit,"
       "minmax(170px,1fr));gap:12px;margin:20px 0;padding:0}");
  line(4,
       ".figures li{background:#10233e;border:1px solid #2c557d;border-radius:8px;"
       "padding:12px 16px}");
  line(
      4,
      ".figures span{display:block;color:#8bc9ff;font-size:.95em}.figures strong{display:block;"
      "margin-top:4px;font-size:2em;overflow-wrap:anywhere}.figures strong.time{font-size:1.25em}");
  line(4,
       "svg text{font-family:system-ui,sans-serif}svg.wide{font-size:16px}"
       "svg.narrow{font-size:13px}");
  line(4,
       "figure{margin:20px 0;background:#10233e;border:1px solid #2c557d;border-radius:8px;"
       "padding:12px}figcaption{font-weight:600;margin-bottom:8px}");
  line(4, "svg{display:block;width:100%;height:auto}svg.narrow{display:none}");
  line(4, "table{border-collapse:collapse;background:#10233e;width:100%}");
  line(4,
       "th,td{border:1px solid "
       "#2c557d;padding:6px;text-align:left}td.n{text-align:right}td:first-child{white-space:"
       "nowrap}");
  line(4, "th{background:#173250}.up{color:#56d28b}.down{color:#ef5b5b}");
  // Narrow windows: the narrow drawings; last, so that it overrides the rules above.
  line(4,
       "@media (max-width:640px){body{margin:12px}svg.wide{display:none}"
       "svg.narrow{display:block}th,td{padding:4px;font-size:14px}}");
  line(2, "</style>");
  line(0, "</head>");
  line(0, "<body>");
  line(0, "<main>");
  line(2, std::string("<h1>") + t.title + "</h1>");
  std::string note = std::string("<p>") + t.note + " " + t.made + ": " +
                     format_utc_seconds(static_cast<double>(info.made_at));
  if (info.days)
    note += " · " + std::string(t.window) + " " +
            grouped(static_cast<std::uint64_t>(*info.days), language) + " " + t.window_days;
  line(2, note + "</p>");

  // The totals.
  const std::optional<double> availability = availability_percent(statistics.up, statistics.down);
  char percent[32] = "";
  if (availability) std::snprintf(percent, sizeof percent, "%.1f %%", *availability);
  const auto figure = [&](const char* label, const std::string& value, const char* extra = "") {
    line(4, std::string("<li><span>") + label + "</span><strong" + extra + ">" +
                html_escape(value) + "</strong></li>");
  };
  line(2, "<ul class=\"figures\">");
  figure(t.checks, grouped(statistics.records, language));
  figure(t.availability, availability ? localized(percent, language) : std::string(kDash));
  figure(t.median, statistics.latency ? number_text(statistics.latency->median, language) + " ms"
                                      : std::string(kDash));
  figure(t.first, time_text(statistics.first_checked_at), " class=\"time\"");
  figure(t.last, time_text(statistics.last_checked_at), " class=\"time\"");
  line(2, "</ul>");

  if (statistics.days.empty()) {
    line(2, std::string("<p>") + t.empty + "</p>");
  } else {
    line(2, "<figure>");
    line(4, std::string("<figcaption>") + t.time_chart + "</figcaption>");
    for (const Layout& layout : kLayouts) line(4, time_chart(layout, t, language, statistics.days));
    line(2, "</figure>");
  }
  line(2, "<figure>");
  line(4, std::string("<figcaption>") + t.errors_chart + "</figcaption>");
  if (statistics.errors.empty()) {
    line(4, std::string("<p>") + t.no_errors + "</p>");
  } else {
    const ErrorRows rows = error_rows(t, statistics.errors);
    for (const Layout& layout : kLayouts) line(4, errors_chart(layout, t, language, rows));
  }
  line(2, "</figure>");

  // The table, newest date first.
  line(2, std::string("<h2>") + t.table + "</h2>");
  line(2, "<table>");
  line(4, "<thead>");
  line(6, "<tr>");
  for (const char* heading : t.headings) line(8, std::string("<th>") + heading + "</th>");
  line(6, "</tr>");
  line(4, "</thead>");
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
  line(4, body);
  line(2, "</table>");
  line(0, "</main>");
  line(0, "</body>");
  line(0, "</html>");
  return out;
}

std::filesystem::path open_statistics(const ConfigStore& store, const Context& context,
                                      std::optional<std::int64_t> days) {
  const HistoryStatistics statistics = history_statistics(context, days);
  const StatisticsPageInfo info{
      static_cast<std::int64_t>(std::floor(context.clock().wall_seconds())), days};
  std::filesystem::path path = context.paths().root / STATISTICS_PAGE_FILE;
  // Made again from history.jsonl each time it is opened.
  write_whole_file(path,
                   statistics_page(store.language(), statistics, info, platform::native_line_end()),
                   platform::Durability::rebuilt);
  platform::remove_abandoned_parts(context.paths().root);
  try {
    context.launcher().open(file_url(path));
  } catch (const std::exception&) {
    // Whether a browser could be started is not examined.
  }
  return path;
}

}  // namespace kestrova
