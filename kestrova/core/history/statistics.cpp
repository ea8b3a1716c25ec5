#include "kestrova/core/history/statistics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/history/history.hpp"
#include "kestrova/core/history/history_record.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/json_string.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// How much of the printed statistics is gathered before it is handed on.
constexpr std::size_t kPieceBytes = std::size_t{1} << 16;

// Floor division, so that moments before 1970 fall on their own date.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if (value % divisor < 0) --quotient;
  return quotient;
}

// The text of a string member read for its keys only: its JSON text without the quotes, or
// decoded when it holds an escape.
std::string_view string_value(const RecordField& field, std::string& scratch) {
  const std::string_view inner = field.raw.substr(1, field.raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner;
  scratch = parse_bounded_json(field.raw).get<std::string>();
  return scratch;
}

// Where the character of the JSON string text `inner` (the reader has checked it: escapes are
// whole, other bytes well-formed UTF-8) that begins at `at` ends. Each stands for one code
// point once decoded.
std::size_t next_character(std::string_view inner, std::size_t at) {
  if (inner[at] != '\\') {
    return at + std::max<std::size_t>(read_utf8_sequence(inner.substr(at)).length, 1);
  }
  if (inner[at + 1] != 'u') return at + 2;
  // The escape of a first half of a surrogate pair (\uD800 to \uDBFF) comes with the escape of
  // the second half: the two are one character.
  const int second_digit = hex_digit_value(inner[at + 3]);
  const bool first_half =
      hex_digit_value(inner[at + 2]) == 0xD && second_digit >= 0x8 && second_digit <= 0xB;
  return at + (first_half ? 12 : 6);
}

// shown_error_class of a string member's decoded text, decoding no more of it than is shown:
// a class may be as long as a line.
std::string shown_string_class(const RecordField& field) {
  const std::string_view inner = field.raw.substr(1, field.raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return shown_error_class(inner);
  std::size_t end = 0;
  for (std::size_t n = 0; n < ERROR_CLASS_CHARACTERS && end < inner.size(); ++n) {
    end = next_character(inner, end);
  }
  std::string shown =
      parse_bounded_json("\"" + std::string(inner.substr(0, end)) + "\"").get<std::string>();
  if (end < inner.size()) shown += "…";
  return shown;
}

bool is_string(const RecordField* field) {
  return field != nullptr && field->kind == RecordValueKind::string;
}

bool is_number(const RecordField* field) {
  return field != nullptr &&
         (field->kind == RecordValueKind::integer || field->kind == RecordValueKind::number);
}

// The latencies of the whole history: how often each distinct value came, with the value as
// stored when it was first met (250 and 250.0 are the same value; the first form is shown).
class LatencyTable {
 public:
  void add(double value, const RecordField& field) {
    auto [entry, added] = table_.try_emplace(value);
    if (added) entry->second.value = parse_bounded_json(field.raw);
    ++entry->second.count;
    ++total_;
  }

  std::uint64_t total() const { return total_; }

  // The stored form of the value at `position` (from 1) in sorted order.
  const Json& at_rank(std::uint64_t position) const {
    std::uint64_t seen = 0;
    for (const auto& [value, entry] : table_) {
      seen += entry.count;
      if (seen >= position) return entry.value;
    }
    return table_.rbegin()->second.value;
  }

  // The stored form of a value that was added.
  const Json& stored(double value) const { return table_.at(value).value; }

 private:
  struct Entry {
    std::uint64_t count = 0;
    Json value;
  };
  std::map<double, Entry> table_;
  std::uint64_t total_ = 0;
};

struct DayTally {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::vector<double> latencies;
};

// The median of `values` (reordered) by the nearest-rank rule.
double median_of(std::vector<double>& values) {
  const auto middle =
      values.begin() + static_cast<std::ptrdiff_t>(nearest_rank(50, values.size()) - 1);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The members of statistics_json before the errors.
Json head_json(const HistoryStatistics& statistics) {
  const auto time_or_null = [](const std::optional<std::int64_t>& moment) -> Json {
    if (!moment) return nullptr;
    return stored_utc_seconds(*moment).value_or("");
  };
  Json out = Json::object();
  out["records"] = statistics.records;
  out["up"] = statistics.up;
  out["down"] = statistics.down;
  const std::optional<double> availability = availability_percent(statistics.up, statistics.down);
  out["availability_percent"] = availability ? Json(*availability) : Json(nullptr);
  if (statistics.latency) {
    out["latency_ms"] = Json{{"median", statistics.latency->median},
                             {"p90", statistics.latency->p90},
                             {"max", statistics.latency->max}};
  } else {
    out["latency_ms"] = nullptr;
  }
  out["first_checked_at"] = time_or_null(statistics.first_checked_at);
  out["last_checked_at"] = time_or_null(statistics.last_checked_at);
  return out;
}

Json day_json(const DayStatistics& day) {
  return Json{{"date", day_text(day.day)},
              {"up", day.up},
              {"down", day.down},
              {"median_latency_ms", day.median_latency_ms}};
}

}  // namespace

std::optional<double> availability_percent(std::uint64_t up, std::uint64_t down) {
  const std::uint64_t total = up + down;
  if (total == 0) return std::nullopt;
  // Tenths of a percent, half away from zero, in whole numbers: floor(1000 up / total + 1/2).
  // (Counts of records stay far below the 2^53 where this could overflow.)
  const std::uint64_t tenths = (up * 2000 + total) / (total * 2);
  return static_cast<double>(tenths) / 10.0;
}

std::uint64_t nearest_rank(std::uint64_t percent, std::uint64_t count) {
  return std::max<std::uint64_t>((percent * count + 99) / 100, 1);
}

std::optional<std::int64_t> readable_checked_at(const std::string& text) {
  const std::optional<double> seconds = parse_iso8601(text);
  if (!seconds) return std::nullopt;
  const double whole = std::floor(*seconds);
  // The four-digit years: 0001-01-01T00:00:00 to 9999-12-31T23:59:59.
  if (whole < -62'135'596'800.0 || whole > 253'402'300'799.0) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::string day_text(std::int64_t day) {
  return stored_utc_seconds(day * kSecondsPerDay).value_or("").substr(0, 10);
}

std::string shown_error_class(std::string_view name) {
  // No more bytes than the bound: no more characters either.
  if (name.size() <= ERROR_CLASS_CHARACTERS) return std::string(name);
  std::string shown = first_characters(name, ERROR_CLASS_CHARACTERS);
  if (shown.size() < name.size()) shown += "…";
  return shown;
}

HistoryStatistics history_statistics(const std::filesystem::path& history,
                                     std::optional<StatisticsWindow> window) {
  HistoryStatistics result;
  LatencyTable latencies;
  std::map<std::int64_t, DayTally> days;
  auto last_day = days.end();  // records come mostly in order: the day of the one before
  RecordReader reader;
  std::string scratch;
  std::string time_text;
  // The reading ends at a request to stop by itself (read_history_lines).
  read_history_lines(history, [&](std::string_view line, std::uint64_t) {
    if (!reader.read(line, RecordReader::Mode::keys)) return true;
    std::optional<std::int64_t> moment;
    if (const RecordField* checked_at = reader.find("checked_at"); is_string(checked_at)) {
      time_text.assign(string_value(*checked_at, scratch));
      moment = readable_checked_at(time_text);
    }
    if (window && (!moment || static_cast<double>(*moment) < window->from ||
                   static_cast<double>(*moment) > window->to)) {
      return true;
    }

    ++result.records;
    const RecordField* status = reader.find("status");
    const std::string_view state = is_string(status) ? string_value(*status, scratch) : "";
    const bool up = state == "up";
    const bool down = state == "down";
    std::optional<double> latency;
    if (up) {
      ++result.up;
      if (const RecordField* field = reader.find("latency_ms"); is_number(field)) {
        double value = 0;
        platform::read_double(field->raw.data(), field->raw.data() + field->raw.size(), value);
        latencies.add(value, *field);
        latency = value;
      }
    } else if (down) {
      ++result.down;
      const RecordField* error = reader.find("error_class");
      std::string name;
      if (is_string(error)) {
        name = shown_string_class(*error);
      } else if (error != nullptr && error->kind != RecordValueKind::null) {
        name = shown_error_class(error->raw);  // nothing the system writes; its JSON text
      }
      ++result.errors[name.empty() ? "unknown" : name];
    }

    if (!moment) return true;
    if (!result.first_checked_at || *moment < *result.first_checked_at) {
      result.first_checked_at = moment;
    }
    if (!result.last_checked_at || *moment > *result.last_checked_at) {
      result.last_checked_at = moment;
    }
    const std::int64_t day = floor_div(*moment, kSecondsPerDay);
    if (last_day == days.end() || last_day->first != day) last_day = days.try_emplace(day).first;
    DayTally& tally = last_day->second;
    if (up) ++tally.up;
    if (down) ++tally.down;
    if (latency) tally.latencies.push_back(*latency);
    return true;
  });

  if (latencies.total() > 0) {
    const std::uint64_t n = latencies.total();
    result.latency = LatencyFigures{latencies.at_rank(nearest_rank(50, n)),
                                    latencies.at_rank(nearest_rank(90, n)), latencies.at_rank(n)};
  }
  // Each date leaves the table as it enters the result, so that no date is held twice.
  for (auto entry = days.begin(); entry != days.end(); entry = days.erase(entry)) {
    throw_if_interrupted();
    DayTally& tally = entry->second;
    DayStatistics day{entry->first, tally.up, tally.down, nullptr};
    if (!tally.latencies.empty())
      day.median_latency_ms = latencies.stored(median_of(tally.latencies));
    result.days.push_back(std::move(day));
  }
  return result;
}

StatisticsWindow last_days_window(const Context& context, std::int64_t days) {
  const double now = std::floor(context.clock().wall_seconds());
  return {now - static_cast<double>(days) * static_cast<double>(kSecondsPerDay), now};
}

HistoryStatistics history_statistics(const Context& context, std::optional<std::int64_t> days) {
  if (!days) return history_statistics(context.paths().history);
  if (*days < 1) throw Error("days must be at least 1");
  return history_statistics(context.paths().history, last_days_window(context, *days));
}

Json statistics_json(const HistoryStatistics& statistics) {
  Json out = head_json(statistics);
  Json errors = Json::object();
  // The classes are distinct (a map's keys): each is appended as it is, without the search
  // for an equal key that inserting a member by its name makes (linear in the members).
  auto& members = errors.get_ref<Json::object_t&>();
  members.reserve(statistics.errors.size());
  for (const auto& [name, count] : statistics.errors) members.emplace_back(name, count);
  out["errors"] = std::move(errors);
  Json days = Json::array();
  for (const DayStatistics& day : statistics.days) days.push_back(day_json(day));
  out["days"] = std::move(days);
  return out;
}

void write_statistics_json(const HistoryStatistics& statistics,
                           const std::function<void(std::string_view)>& write) {
  // The output form of the members before the errors, without the object's closing line
  // ("\n}"); then the errors and the dates, laid out as the output form lays them.
  std::string text = to_config_json(head_json(statistics));
  text.resize(text.size() - 2);
  const auto hand_on_when_full = [&] {
    if (text.size() < kPieceBytes) return;
    write(text);
    text.clear();
  };
  text += ",\n  \"errors\": ";
  if (statistics.errors.empty()) {
    text += "{}";
  } else {
    text += '{';
    bool first = true;
    for (const auto& [name, count] : statistics.errors) {
      text += first ? "\n    " : ",\n    ";
      first = false;
      append_json_string(text, name);
      text += ": " + std::to_string(count);
      hand_on_when_full();
    }
    text += "\n  }";
  }
  text += ",\n  \"days\": ";
  if (statistics.days.empty()) {
    text += "[]";
  } else {
    text += '[';
    bool first = true;
    for (const DayStatistics& day : statistics.days) {
      text += first ? "\n    " : ",\n    ";
      first = false;
      // Texts hold no raw line feed (the form escapes it), so every one is a line break.
      for (const char c : to_config_json(day_json(day))) {
        text += c;
        if (c == '\n') text += "    ";
      }
      hand_on_when_full();
    }
    text += "\n  ]";
  }
  text += "\n}\n";
  write(text);
}

}  // namespace kestrova
