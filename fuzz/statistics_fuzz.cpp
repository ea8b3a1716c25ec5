// history.jsonl as the statistics read it: history_statistics of the whole history and of a
// window of days, each held to a plain reading of the same lines with the JSON library (the
// counts, the error classes, the times, the latency figures, every date), then the JSON
// object, its printed form and the statistics page made from them.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/history/history.hpp"
#include "kestrova/core/history/statistics.hpp"
#include "kestrova/core/pages/statistics_page.hpp"
#include "kestrova/text/utf8.hpp"
#include "support.hpp"
#include "testkit/json_reference.hpp"

using namespace kestrova;

namespace {

constexpr std::int64_t kDay = 86'400;

// One record as the JSON library reads it.
struct Record {
  std::string status;                  // "" when it is no string
  std::optional<std::int64_t> moment;  // a readable checked_at
  std::optional<double> latency;       // of an "up" record, a number
  // The class of a "down" record, when it is a string, null or missing: "unknown" for those
  // that are empty, null or missing, else cut to 200 characters with "…" after them.
  std::optional<std::string> error_class;
};

std::string cut_class(const std::string& text) {
  if (text.empty()) return "unknown";
  std::u32string characters = *decode_utf8(text);
  if (characters.size() <= 200) return text;
  characters.resize(200);
  return encode_utf8(characters) + "…";
}

// The records of the history, or nothing when the file is not UTF-8.
std::optional<std::vector<Record>> records_of(const std::filesystem::path& history) {
  std::vector<Record> records;
  try {
    read_history_lines(history, [&](std::string_view line, std::uint64_t) {
      const std::optional<Json> value = test::reference_history_record(line);
      if (!value) return true;
      Record record;
      const auto member = [&](const char* key) -> const Json* {
        const auto found = value->find(key);
        return found == value->end() ? nullptr : &*found;
      };
      if (const Json* status = member("status"); status && status->is_string()) {
        record.status = status->get<std::string>();
      }
      if (const Json* checked_at = member("checked_at"); checked_at && checked_at->is_string()) {
        record.moment = readable_checked_at(checked_at->get<std::string>());
      }
      const Json* latency = member("latency_ms");
      if (record.status == "up" && latency && latency->is_number()) {
        record.latency = latency->get<double>();
      }
      const Json* error = member("error_class");
      if (!error || error->is_null()) {
        record.error_class = "unknown";
      } else if (error->is_string()) {
        record.error_class = cut_class(error->get<std::string>());
      }
      records.push_back(std::move(record));
      return true;
    });
  } catch (const Error&) {
    return std::nullopt;
  }
  return records;
}

// The value at the nearest rank of the p-th percentile among `values`.
double at_rank(std::vector<double> values, std::uint64_t percent) {
  std::sort(values.begin(), values.end());
  const std::uint64_t n = values.size();
  const std::uint64_t rank = std::max<std::uint64_t>((percent * n + 99) / 100, 1);
  return values[rank - 1];
}

bool same_number(const Json& shown, double expected) {
  return shown.is_number() && shown.get<double>() == expected;
}

void check(const HistoryStatistics& s, const std::vector<Record>& all,
           const std::optional<StatisticsWindow>& window) {
  std::vector<const Record*> counted;
  for (const Record& record : all) {
    if (window && (!record.moment || static_cast<double>(*record.moment) < window->from ||
                   static_cast<double>(*record.moment) > window->to)) {
      continue;
    }
    counted.push_back(&record);
  }
  fuzz::require(s.records == counted.size(), "records counted outside the window rule");

  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t other_classes = 0;
  std::map<std::string, std::uint64_t> classes;
  std::vector<double> latencies;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  struct Day {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    std::vector<double> latencies;
  };
  std::map<std::int64_t, Day> days;
  for (const Record* record : counted) {
    const bool is_up = record->status == "up";
    const bool is_down = record->status == "down";
    up += is_up ? 1 : 0;
    down += is_down ? 1 : 0;
    if (is_down) {
      if (record->error_class) {
        ++classes[*record->error_class];
      } else {
        ++other_classes;
      }
    }
    if (record->latency) latencies.push_back(*record->latency);
    if (!record->moment) continue;
    first = std::min(first.value_or(*record->moment), *record->moment);
    last = std::max(last.value_or(*record->moment), *record->moment);
    Day& day = days[static_cast<std::int64_t>(
        std::floor(static_cast<double>(*record->moment) / static_cast<double>(kDay)))];
    day.up += is_up ? 1 : 0;
    day.down += is_down ? 1 : 0;
    if (record->latency) day.latencies.push_back(*record->latency);
  }
  fuzz::require(s.up == up && s.down == down, "up or down miscounted");
  fuzz::require(s.up + s.down <= s.records, "more up and down than records");
  fuzz::require(s.first_checked_at == first && s.last_checked_at == last,
                "the first or last time is not the earliest or latest counted");

  // Every failed check under one class; each class read as a string under its cut name.
  // (A class of another kind is shown as its JSON text, which the library does not keep.)
  std::uint64_t in_classes = 0;
  std::uint64_t beyond = 0;
  for (const auto& [name, count] : s.errors) {
    fuzz::require(count > 0, "an error class without a failed check");
    fuzz::require(check_utf8(name) == Utf8Check::valid && character_count(name) <= 201,
                  "an error class longer than its cut");
    in_classes += count;
    const auto expected = classes.find(name);
    const std::uint64_t known = expected == classes.end() ? 0 : expected->second;
    fuzz::require(count >= known, "failed checks of a class not counted under it");
    beyond += count - known;
  }
  for (const auto& [name, count] : classes) {
    fuzz::require(s.errors.contains(name), "an error class left out");
  }
  fuzz::require(in_classes == s.down && beyond == other_classes,
                "failed checks not counted under one class each");

  fuzz::require(s.latency.has_value() == !latencies.empty(), "latency figures without latencies");
  if (s.latency) {
    fuzz::require(same_number(s.latency->median, at_rank(latencies, 50)) &&
                      same_number(s.latency->p90, at_rank(latencies, 90)) &&
                      same_number(s.latency->max, at_rank(latencies, 100)),
                  "a latency figure is not the value at its rank");
  }

  fuzz::require(s.days.size() == days.size(), "dates left out or counted twice");
  auto expected = days.begin();
  for (const DayStatistics& day : s.days) {
    fuzz::require(day.day == expected->first, "the dates are not the records' dates in order");
    fuzz::require(day.up == expected->second.up && day.down == expected->second.down,
                  "a date's checks miscounted");
    const std::vector<double>& values = expected->second.latencies;
    fuzz::require(values.empty() ? day.median_latency_ms.is_null()
                                 : same_number(day.median_latency_ms, at_rank(values, 50)),
                  "a date's median latency is not the value at its rank");
    ++expected;
  }
}

// The JSON object, its printed form and the page, made from the statistics.
void check_output(const HistoryStatistics& s, std::size_t input_size, bool english) {
  const Json json = statistics_json(s);
  std::string printed;
  write_statistics_json(s, [&](std::string_view piece) { printed += piece; });
  fuzz::require(printed == to_output_json(json), "the printed statistics differ from the object");
  fuzz::require(Json::parse(printed) == json && json["errors"].size() == s.errors.size() &&
                    json["days"].size() == s.days.size(),
                "the printed statistics do not read back as the object");
  const std::string page =
      statistics_page(english ? "en" : "de", s, StatisticsPageInfo{1'714'564'800, 7}, "\n");
  // The page shows a bounded part of what it reads: some 30 rows, 8 classes, the bars.
  fuzz::require(page.size() <= 200'000 + 100 * input_size, "the page grows with its history");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Client& client = fuzz::client();
  const std::string_view input = fuzz::as_text(data, size);
  fuzz::write_bytes(client.history_path(), input);
  const std::filesystem::path& history = client.history_path();

  const std::optional<std::vector<Record>> records = records_of(history);
  std::optional<HistoryStatistics> whole;
  try {
    whole = history_statistics(history);
  } catch (const Error&) {
  }
  fuzz::require(whole.has_value() == records.has_value(),
                "the statistics fail on a file that the line reader reads, or the other way");
  if (!whole) return 0;
  check(*whole, *records, std::nullopt);
  check_output(*whole, size, size % 2 == 0);

  // A window of one to three days up to the first readable time, so that records fall before
  // it, on its bounds and after it.
  double to = 0;
  for (const Record& record : *records) {
    if (record.moment) {
      to = static_cast<double>(*record.moment);
      break;
    }
  }
  const StatisticsWindow window{to - static_cast<double>((1 + size % 3) * kDay), to};
  const HistoryStatistics windowed = history_statistics(history, window);
  check(windowed, *records, window);
  check_output(windowed, size, size % 2 != 0);
  return 0;
}
