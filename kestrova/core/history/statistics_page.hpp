// The statistics page: one static HTML file in the data directory, made anew each time it is
// opened, without scripts or anything from outside. The totals in large figures, a chart of
// the checks over time (bars of reachable and not reachable checks, the median latency as a
// line on an axis of its own), a chart of the error classes, and the last 30 dates in a
// table for readers who cannot see the charts.
//
// The charts are inline SVG drawn here, each twice: for narrow windows and for wide ones,
// the page shows the one that fits (a CSS media query), so that their text stays readable
// from 400 to 1600 pixels. With many dates the bars stand for weeks, months or years (the
// smallest that keeps their number within the chart's bound); such a bar's latency is the
// median of its days' medians.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/history/statistics.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"

namespace kestrova {

inline constexpr std::string_view STATISTICS_PAGE_FILE = "meldestatistik.html";

// What one bar of the time chart stands for.
enum class BarSpan : std::uint8_t { day, week, month, year };

// The smallest span from day to year whose bars between `first_day` and `last_day` (days
// since 1970-01-01, weeks from Monday) number at most `max_bars`; a year when none does.
BarSpan bar_span(std::int64_t first_day, std::int64_t last_day, std::size_t max_bars);

// Axis ticks at round values (1, 2 or 5 times a power of ten apart, at least `min_step`) from
// 0 up to the first tick at or above `max`, at most `max_ticks` + 1 of them unless `min_step`
// needs more; 0 and 1 for a `max` of 0.
std::vector<double> round_ticks(double max, std::size_t max_ticks, double min_step = 0);

// What the page says besides the statistics.
struct StatisticsPageInfo {
  std::int64_t made_at = 0;          // seconds since the epoch
  std::optional<std::int64_t> days;  // the window, when one was given
};

// The whole page in `language`, lines separated by `line_end`.
std::string statistics_page(std::string_view language, const HistoryStatistics& statistics,
                            const StatisticsPageInfo& info, std::string_view line_end);

// Writes meldestatistik.html in the language of `store` from the records of the last `days`
// days (all records without), opens it and returns its path.
std::filesystem::path open_statistics(const ConfigStore& store, const Context& context,
                                      std::optional<std::int64_t> days = std::nullopt);

}  // namespace kestrova
