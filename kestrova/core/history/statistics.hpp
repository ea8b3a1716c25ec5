// What the report history tells at a glance: counts, availability, latency figures, the error
// classes and one entry per UTC calendar date, from one streaming reading of history.jsonl
// with the one record reader (the same records that the history command and the archives
// take).
//
// Memory stays flat in the number of records except for the latencies: the whole history's
// latencies are a count table of their distinct values, each day's are kept as numbers until
// its median is taken. Beyond that it grows only with what the stats command prints: one
// entry per date, held once, and one per error class, each class cut to a bounded length.
// The long loops (the reading, the dates) end with Interrupted on a request to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/state/context.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// Latencies by the nearest-rank rule (sorted, the p-th percentile is the value at position
// ceil(p/100 * n), counted from 1; the median is p = 50), each the number as it was stored.
struct LatencyFigures {
  Json median;
  Json p90;
  Json max;
};

// One UTC calendar date that has records with a readable checked_at.
struct DayStatistics {
  std::int64_t day = 0;  // days since 1970-01-01
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  Json median_latency_ms;  // null when no "up" record of the day has a numeric latency
};

struct HistoryStatistics {
  std::uint64_t records = 0;  // valid records counted (within the window, when one was given)
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  // Of the records with status "up" and a numeric latency_ms; absent when there are none.
  std::optional<LatencyFigures> latency;
  // The earliest and latest readable checked_at, in whole seconds since the epoch.
  std::optional<std::int64_t> first_checked_at;
  std::optional<std::int64_t> last_checked_at;
  // The "down" records by error_class as shown_error_class gives it; a missing, null or empty
  // class is "unknown".
  std::map<std::string, std::uint64_t> errors;
  std::vector<DayStatistics> days;  // oldest first
};

// 100 * up / (up + down), rounded half away from zero to one decimal place; absent when
// up + down is 0.
std::optional<double> availability_percent(std::uint64_t up, std::uint64_t down);

// The position (from 1) of the p-th percentile among n >= 1 sorted values: ceil(p * n / 100).
std::uint64_t nearest_rank(std::uint64_t percent, std::uint64_t count);

// A checked_at text read as a moment: the whole second (the fraction dropped) when the text
// reads as an ISO 8601 time (timestamps.hpp) whose UTC date lies in the years 1 to 9999.
std::optional<std::int64_t> readable_checked_at(const std::string& text);

// "YYYY-MM-DD" of a day counted from 1970-01-01.
std::string day_text(std::int64_t day);

// The longest error class shown, in characters (code points).
inline constexpr std::size_t ERROR_CLASS_CHARACTERS = 200;

// An error class (well-formed UTF-8) as the statistics count and show it: itself, or when it
// has more than ERROR_CLASS_CHARACTERS characters its first ERROR_CLASS_CHARACTERS followed
// by "…". Classes that agree in those characters are counted together.
std::string shown_error_class(std::string_view name);

// The moments whose records count: a checked_at read to the whole second (readable_checked_at)
// from `from` to `to`, both included, in seconds since the epoch.
struct StatisticsWindow {
  double from = 0;
  double to = 0;
};

// Reads the history at `history` once. With a window only the records whose checked_at is
// readable and lies within it count. Throws as read_history_lines does, and Interrupted on a
// request to stop.
HistoryStatistics history_statistics(const std::filesystem::path& history,
                                     std::optional<StatisticsWindow> window = std::nullopt);

// The window of the last `days` days up to the Context's clock: from days * 24 hours before
// the clock's whole second to that second.
StatisticsWindow last_days_window(const Context& context, std::int64_t days);

// The statistics of the records checked within last_days_window(context, days), or of all
// records. Throws Error for `days` below 1.
HistoryStatistics history_statistics(const Context& context, std::optional<std::int64_t> days);

// The statistics as the stats command prints them, members in this order: records, up, down,
// availability_percent, latency_ms, first_checked_at, last_checked_at (stored form), errors,
// days.
Json statistics_json(const HistoryStatistics& statistics);

// The text of to_output_json(statistics_json(statistics)) handed to `write` in pieces as it is
// made, so that the dates are never held as a JSON tree or a whole text.
void write_statistics_json(const HistoryStatistics& statistics,
                           const std::function<void(std::string_view)>& write);

}  // namespace kestrova
