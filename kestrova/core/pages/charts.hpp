// The statistics page's charts: inline SVG drawn here, each twice, for wide windows and for
// narrow ones (the page's CSS shows the one that fits, so that their text stays readable from
// 400 to 1600 pixels). The time chart's bars stand for days, or for weeks, months or years
// when the dates are many (the smallest span that keeps their number within the drawing's
// bound), with a bar's latency the median of its days' medians; the error chart has a bar
// per class. Colours come from the palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/core/history/statistics.hpp"
#include "kestrova/core/pages/page_texts.hpp"

namespace kestrova {

// A number's text for the page: the decimal point a comma in German.
std::string localized(std::string text, std::string_view language);
// A whole number with its thousands grouped (1,234,567 / 1.234.567).
std::string grouped(std::uint64_t value, std::string_view language);

// What one bar of the time chart stands for.
enum class BarSpan : std::uint8_t { day, week, month, year };

// The smallest span from day to year whose bars between `first_day` and `last_day` (days
// since 1970-01-01, weeks from Monday) number at most `max_bars`; a year when none does.
BarSpan bar_span(std::int64_t first_day, std::int64_t last_day, std::size_t max_bars);

// Axis ticks at round values (1, 2 or 5 times a power of ten apart, at least `min_step`) from
// 0 up to the first tick at or above `max`, at most `max_ticks` + 1 of them unless `min_step`
// needs more; 0 and 1 for a `max` of 0.
std::vector<double> round_ticks(double max, std::size_t max_ticks, double min_step = 0);

// One of the two drawings of each chart.
struct ChartLayout {
  const char* kind;  // "wide" or "narrow", the class that the page's CSS shows or hides
  double width;
  double height;
  double font;  // the text size that the page's CSS gives this form (svg.wide, svg.narrow)
  std::size_t max_bars;
  std::size_t max_labels;
  double label_width;  // of the error chart's names
};

inline constexpr ChartLayout CHART_LAYOUTS[] = {
    {"wide", 960, 360, 16, 120, 8, 240},
    {"narrow", 360, 320, 13, 40, 3, 120},
};

// The error chart's rows: the classes by count, most first (of equal counts the first in
// name order), and beyond 7 of them the rest together in an eighth row.
using ErrorRows = std::vector<std::pair<std::string, std::uint64_t>>;
ErrorRows error_rows(const StatisticsTexts& t, const std::map<std::string, std::uint64_t>& errors);

// The chart of the checks over `days` (at least one, oldest first): stacked bars of the
// reachable and the not reachable checks, the median latency as a line on an axis of its own.
std::string time_chart(const ChartLayout& layout, const StatisticsTexts& t,
                       std::string_view language, const std::vector<DayStatistics>& days);

// The chart of the failed checks by error class (`rows` not empty).
std::string errors_chart(const ChartLayout& layout, const StatisticsTexts& t,
                         std::string_view language, const ErrorRows& rows);

}  // namespace kestrova
