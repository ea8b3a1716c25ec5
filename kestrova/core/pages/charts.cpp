#include "kestrova/core/pages/charts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/text/html.hpp"
#include "kestrova/text/palette.hpp"
#include "kestrova/text/timestamps.hpp"

namespace kestrova {
namespace {

constexpr std::string_view kGreen = palette::GREEN;
constexpr std::string_view kRed = palette::RED;
constexpr std::string_view kLine = palette::LINK;
constexpr std::string_view kGrid = palette::BORDER;
constexpr std::string_view kText = palette::TEXT;
// Rows of the error chart, the last one for the rest.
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

std::string svg_open(const ChartLayout& layout, double height, std::string_view title) {
  std::string out = "<svg class=\"" + std::string(layout.kind) + "\" role=\"img\" viewBox=\"0 0 " +
                    at(layout.width) + " " + at(height) +
                    "\" width=\"100%\" preserveAspectRatio=\"xMidYMid meet\"><title>";
  append_html_escaped(out, title);
  out += "</title>";
  return out;
}

// The legend in rows across the top; returns the height it takes.
double append_legend(std::string& out, const ChartLayout& layout, const StatisticsTexts& t) {
  const double box = layout.font * 0.8;
  double x = 8;
  double y = layout.font + 4;
  const std::pair<const char*, std::string_view> items[] = {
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
             "\" y2=\"" + at(y - box / 2) + "\" stroke=\"" + std::string(kLine) +
             "\" stroke-width=\"3\"/>";
    } else {
      append_rect(out, x, y - box, box, box, colour);
    }
    append_text(out, x + box + 6, y, "start", kText, label);
    x += width;
  }
  out += "</g>";
  return y + 10;
}

// Where the time chart's plot lies in its drawing, with its bars and the ticks of its axes.
struct TimePlot {
  BarSpan span = BarSpan::day;
  std::vector<Bar> bars;
  double left = 0;
  double right = 0;  // the margin beside the plot on the right
  double plot_width = 0;
  double plot_height = 0;
  double base = 0;  // the y of the axis the bars stand on
  double slot = 0;  // the width given to each bar
  std::vector<double> count_ticks;
  std::vector<double> latency_ticks;
};

// `top` is where the plot begins below the legend.
TimePlot time_plot(const ChartLayout& layout, const std::vector<DayStatistics>& days, BarSpan span,
                   double top) {
  TimePlot plot;
  plot.span = span;
  plot.bars = bars_of(days, span);
  plot.left = layout.font * 3.6;
  plot.right = layout.font * 3.6;
  const double bottom = layout.font * 2.4;
  plot.plot_width = layout.width - plot.left - plot.right;
  plot.plot_height = layout.height - top - bottom;
  plot.base = top + plot.plot_height;
  plot.slot = plot.plot_width / static_cast<double>(plot.bars.size());
  std::uint64_t most = 0;
  double slowest = 0;
  for (const Bar& bar : plot.bars) {
    most = std::max(most, bar.up + bar.down);
    if (bar.median) slowest = std::max(slowest, *bar.median);
  }
  plot.count_ticks = round_ticks(static_cast<double>(most), 5, 1);
  plot.latency_ticks = round_ticks(slowest, 5);
  return plot;
}

// The axes: grid lines at the checks' ticks, labels left; the latency's labels right; the
// dates under the bars, at most max_labels of them, evenly apart.
void append_time_axes(std::string& out, const ChartLayout& layout, const TimePlot& plot,
                      std::string_view language) {
  const double count_top = plot.count_ticks.back();
  const double latency_top = plot.latency_ticks.back();
  const double count_step = plot.count_ticks[1] - plot.count_ticks[0];
  const double latency_step = plot.latency_ticks[1] - plot.latency_ticks[0];
  out += "<g class=\"axes\">";
  for (const double tick : plot.count_ticks) {
    const double y = plot.base - tick / count_top * plot.plot_height;
    append_line(out, plot.left, y, layout.width - plot.right, y, kGrid);
    append_text(out, plot.left - 6, y + layout.font * 0.35, "end", kText,
                tick_text(tick, count_step, language));
  }
  for (const double tick : plot.latency_ticks) {
    const double y = plot.base - tick / latency_top * plot.plot_height;
    append_text(out, layout.width - plot.right + 6, y + layout.font * 0.35, "start", kLine,
                tick_text(tick, latency_step, language));
  }
  const std::size_t every = (plot.bars.size() + layout.max_labels - 1) / layout.max_labels;
  for (std::size_t i = 0; i < plot.bars.size(); i += every) {
    const std::string label = bar_label(plot.span, plot.bars[i].key);
    const double half = text_width(label, layout.font) / 2;
    const double centre = plot.left + (static_cast<double>(i) + 0.5) * plot.slot;
    append_line(out, centre, plot.base, centre, plot.base + 4, kText);
    const double x = std::clamp(centre, half + 2, layout.width - half - 2);
    append_text(out, x, plot.base + layout.font + 6, "middle", kText, label);
  }
  out += "</g>";
}

// The bars: reachable from the axis up, not reachable on top of them, each with its title.
void append_time_bars(std::string& out, const ChartLayout& layout, const TimePlot& plot,
                      const StatisticsTexts& t, std::string_view language) {
  const double count_top = plot.count_ticks.back();
  const double bar_width = std::min(plot.slot * 0.8, layout.font * 4);
  out += "<g class=\"bars\">";
  for (std::size_t i = 0; i < plot.bars.size(); ++i) {
    const Bar& bar = plot.bars[i];
    if (bar.up + bar.down == 0 && !bar.median) continue;
    const double x = plot.left + static_cast<double>(i) * plot.slot + (plot.slot - bar_width) / 2;
    const double up_height = static_cast<double>(bar.up) / count_top * plot.plot_height;
    const double down_height = static_cast<double>(bar.down) / count_top * plot.plot_height;
    out += "<g><title>";
    std::string tip = bar_label(plot.span, bar.key) + ": " + t.up + " " +
                      grouped(bar.up, language) + ", " + t.down + " " + grouped(bar.down, language);
    if (bar.median)
      tip += ", " + std::string(t.median) + " " + localized(at(*bar.median), language) + " ms";
    append_html_escaped(out, tip);
    out += "</title>";
    if (bar.up > 0) append_rect(out, x, plot.base - up_height, bar_width, up_height, kGreen);
    if (bar.down > 0)
      append_rect(out, x, plot.base - up_height - down_height, bar_width, down_height, kRed);
    out += "</g>";
  }
  out += "</g>";
}

// The latency: a line through the bars' medians, broken where a bar has none; a dot at each
// when there are few, and always at one that stands alone.
void append_latency(std::string& out, const TimePlot& plot) {
  const std::vector<Bar>& bars = plot.bars;
  const double latency_top = plot.latency_ticks.back();
  std::string path;
  bool drawing = false;
  std::string dots;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (!bars[i].median) {
      drawing = false;
      continue;
    }
    const double x = plot.left + (static_cast<double>(i) + 0.5) * plot.slot;
    const double y = plot.base - *bars[i].median / latency_top * plot.plot_height;
    path += (drawing ? " L" : (path.empty() ? "M" : " M")) + at(x) + " " + at(y);
    drawing = true;
    const bool alone =
        (i == 0 || !bars[i - 1].median) && (i + 1 == bars.size() || !bars[i + 1].median);
    if (bars.size() <= 60 || alone) {
      dots += "<circle cx=\"" + at(x) + "\" cy=\"" + at(y) + "\" r=\"3.5\" fill=\"" +
              std::string(kLine) + "\"/>";
    }
  }
  out += "<g class=\"latency\">";
  if (!path.empty()) {
    out += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + std::string(kLine) +
           "\" stroke-width=\"2.5\" stroke-linejoin=\"round\"/>";
  }
  out += dots + "</g>";
}

// A long name of an error class cut to what fits beside the bars, "…" after it.
std::string shown_name(const ChartLayout& layout, const std::string& name) {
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
  return shown;
}

}  // namespace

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

using ErrorRows = std::vector<std::pair<std::string, std::uint64_t>>;

ErrorRows error_rows(const StatisticsTexts& t, const std::map<std::string, std::uint64_t>& errors) {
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

std::string time_chart(const ChartLayout& layout, const StatisticsTexts& t,
                       std::string_view language, const std::vector<DayStatistics>& days) {
  const BarSpan span = bar_span(days.front().day, days.back().day, layout.max_bars);
  const std::string title = std::string(t.time_chart_title) + " " +
                            t.spans[static_cast<int>(span)] + ", " + day_text(days.front().day) +
                            " – " + day_text(days.back().day);
  std::string out = svg_open(layout, layout.height, title);
  const double top = append_legend(out, layout, t) + 8;
  const TimePlot plot = time_plot(layout, days, span, top);
  append_time_axes(out, layout, plot, language);
  append_time_bars(out, layout, plot, t, language);
  append_latency(out, plot);
  append_line(out, plot.left, plot.base, layout.width - plot.right, plot.base, kText);
  out += "</svg>";
  return out;
}

std::string errors_chart(const ChartLayout& layout, const StatisticsTexts& t,
                         std::string_view language, const ErrorRows& rows) {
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
    const std::string shown = shown_name(layout, name);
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

}  // namespace kestrova
