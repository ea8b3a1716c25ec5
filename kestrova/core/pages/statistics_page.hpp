// The statistics page: one static HTML file in the data directory, made anew each time it is
// opened, without scripts or anything from outside. The totals in large figures, a chart of
// the checks over time (bars of reachable and not reachable checks, the median latency as a
// line on an axis of its own), a chart of the error classes, and the last 30 dates in a
// table for readers who cannot see the charts.
//
// The charts are drawn by charts.hpp, each twice; the page's CSS shows the one that fits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/history/statistics.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"

namespace kestrova {

inline constexpr std::string_view STATISTICS_PAGE_FILE = "meldestatistik.html";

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
