#include "kestrova/text/timestamps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// The first and the last second of the years 1 to 9999, the range of a four-digit year.
constexpr double kFirstSecond = -62'135'596'800.0;
constexpr double kLastSecond = 253'402'300'799.0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` ASCII digits at `pos` and moves past them.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (text.size() - pos < count) {
    return false;
  }
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

// Where the date ends and the separator before the time stands. The date's own form decides:
// YYYY-MM-DD (10), YYYYMMDD (8), YYYY-Www (8), YYYYWww (7), YYYY-Www-D (10), YYYYWwwD (8).
// Expects at least 7 characters.
std::optional<std::size_t> date_length(std::string_view text) {
  const std::size_t size = text.size();
  if (size == 7) {
    return 7;
  }
  if (text[4] == '-') {
    if (text[5] != 'W') {
      return 10;
    }
    if (size > 8 && text[8] == '-') {
      if (size == 9) {
        return std::nullopt;
      }
      // YYYY-Www-D, or YYYY-Www followed by "-" as separator and a time.
      return size > 10 && is_digit(text[10]) ? 8 : 10;
    }
    return 8;
  }
  if (text[4] == 'W') {
    std::size_t end = 7;
    while (end < size && is_digit(text[end])) {
      ++end;
    }
    if (end < 9) {
      return end;
    }
    // The digits run on into the time: an even count after the week means a weekday too.
    return end % 2 == 0 ? 7 : 8;
  }
  return 8;
}

// The Monday of week 1 of an ISO week-numbering year: the week that holds January 4.
sys_days iso_week1_monday(int year) {
  const sys_days jan4{std::chrono::year{year} / std::chrono::January / 4};
  const std::chrono::weekday weekday{jan4};
  return jan4 - days{weekday.iso_encoding() - 1};
}

// A calendar date (YYYY-MM-DD, YYYYMMDD) or week date (YYYY-Www[-D], YYYYWww[D]), all of
// `text`, as days since the epoch.
std::optional<sys_days> read_date(std::string_view text) {
  std::size_t pos = 0;
  int year = 0;
  if (!read_digits(text, pos, 4, year)) {
    return std::nullopt;
  }
  const bool dashes = pos < text.size() && text[pos] == '-';
  if (dashes) {
    ++pos;
  }
  sys_days date;
  if (pos < text.size() && text[pos] == 'W') {
    ++pos;
    int week = 0;
    int weekday = 1;
    if (!read_digits(text, pos, 2, week)) {
      return std::nullopt;
    }
    if (pos < text.size()) {
      if (dashes && text[pos++] != '-') {
        return std::nullopt;
      }
      if (!read_digits(text, pos, 1, weekday)) {
        return std::nullopt;
      }
    }
    const sys_days monday = iso_week1_monday(year);
    const int weeks_in_year = static_cast<int>((iso_week1_monday(year + 1) - monday).count() / 7);
    if (week < 1 || week > weeks_in_year || weekday < 1 || weekday > 7) {
      return std::nullopt;
    }
    date = monday + days{(week - 1) * 7 + weekday - 1};
  } else {
    int month = 0;
    int day = 0;
    if (!read_digits(text, pos, 2, month)) {
      return std::nullopt;
    }
    if (dashes && (pos >= text.size() || text[pos++] != '-')) {
      return std::nullopt;
    }
    if (!read_digits(text, pos, 2, day)) {
      return std::nullopt;
    }
    const year_month_day ymd{std::chrono::year{year},
                             std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) {
      return std::nullopt;
    }
    date = sys_days{ymd};
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  const int result_year = static_cast<int>(year_month_day{date}.year());
  if (result_year < 1 || result_year > 9999) {
    return std::nullopt;
  }
  return date;
}

// HH, HH:MM, HH:MM:SS or HH:MM:SS.f (also "," and the forms without colons), all of `text`,
// as microseconds into the day. The fraction keeps its first six digits.
std::optional<std::int64_t> read_clock(std::string_view text) {
  std::size_t pos = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t micros = 0;
  if (!read_digits(text, pos, 2, hour)) {
    return std::nullopt;
  }
  if (pos < text.size()) {
    const bool colons = text[pos] == ':';
    pos += colons ? 1 : 0;
    if (!read_digits(text, pos, 2, minute)) {
      return std::nullopt;
    }
    if (pos < text.size() && (colons ? text[pos] == ':' : is_digit(text[pos]))) {
      pos += colons ? 1 : 0;
      if (!read_digits(text, pos, 2, second)) {
        return std::nullopt;
      }
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const std::size_t first = pos;
        std::int64_t scale = kMicrosPerSecond;
        while (pos < text.size() && is_digit(text[pos])) {
          if (pos - first < 6) {
            scale /= 10;
            micros += (text[pos] - '0') * scale;
          }
          ++pos;
        }
        if (pos == first) {
          return std::nullopt;
        }
      }
    }
  }
  if (pos != text.size() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return (hour * 3600LL + minute * 60LL + second) * kMicrosPerSecond + micros;
}

// The moment that `text` names, in microseconds since the epoch (UTC). No time means
// midnight, no offset means UTC. Offsets must lie within a day.
std::optional<std::int64_t> read_iso8601(std::string_view text, bool* has_offset = nullptr) {
  if (has_offset != nullptr) *has_offset = false;
  if (text.size() < 7) {
    return std::nullopt;
  }
  const std::optional<std::size_t> length = date_length(text);
  if (!length || *length > text.size()) {
    return std::nullopt;
  }
  const std::optional<sys_days> date = read_date(text.substr(0, *length));
  if (!date) {
    return std::nullopt;
  }
  std::int64_t local = date->time_since_epoch().count() * kSecondsPerDay * kMicrosPerSecond;
  if (*length == text.size()) {
    return local;
  }
  // Any one character separates date and time.
  const std::string_view time = text.substr(*length + 1);
  const std::size_t sign = time.find_first_of("+-");
  const std::optional<std::int64_t> clock = read_clock(time.substr(0, sign));
  if (!clock) {
    return std::nullopt;
  }
  local += *clock;
  if (sign == std::string_view::npos) {
    return local;
  }
  const std::optional<std::int64_t> offset = read_clock(time.substr(sign + 1));
  if (!offset) {
    return std::nullopt;
  }
  if (has_offset != nullptr) *has_offset = true;
  return time[sign] == '-' ? local + *offset : local - *offset;
}

std::string replace_z(std::string text) {
  for (std::size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos + 6)) {
    text.replace(pos, 1, "+00:00");
  }
  return text;
}

void append_padded(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width)) {
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

// "YYYY-MM-DD<between>HH:MM:SS" of a whole second since the epoch (UTC); absent outside the
// years 1 to 9999, which the four-digit year cannot show.
std::optional<std::string> format_seconds(std::int64_t seconds, char between) {
  const std::chrono::sys_seconds moment{std::chrono::seconds{seconds}};
  const sys_days date = std::chrono::floor<days>(moment);
  const year_month_day ymd{date};
  const int year = static_cast<int>(ymd.year());
  if (year < 1 || year > 9999) {
    return std::nullopt;
  }
  const std::chrono::hh_mm_ss clock{moment - date};
  std::string out;
  append_padded(out, year, 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(ymd.day()), 2);
  out += between;
  append_padded(out, clock.hours().count(), 2);
  out += ':';
  append_padded(out, clock.minutes().count(), 2);
  out += ':';
  append_padded(out, clock.seconds().count(), 2);
  return out;
}

// Floor division, so that moments before the epoch keep their whole second too.
std::int64_t floor_seconds(std::int64_t micros) {
  std::int64_t seconds = micros / kMicrosPerSecond;
  if (micros % kMicrosPerSecond < 0) {
    --seconds;
  }
  return seconds;
}

constexpr std::string_view kEmpty = "–";

// "YYYY-MM-DD HH:MM:SS UTC" of a whole second since the epoch; absent outside the years 1 to
// 9999.
std::optional<std::string> display_seconds(std::int64_t seconds) {
  std::optional<std::string> shown = format_seconds(seconds, ' ');
  if (shown) {
    *shown += " UTC";
  }
  return shown;
}

std::string display_form(const std::string& text) {
  const std::optional<std::int64_t> micros = read_iso8601(replace_z(text));
  if (!micros) {
    return text;
  }
  // An offset can carry a moment near the ends of the calendar out of its range; such a text
  // stays as it is.
  return display_seconds(floor_seconds(*micros)).value_or(text);
}

}  // namespace

std::string utc_now(std::chrono::system_clock::time_point now) {
  // The system clock's range (1677 to 2262) lies well within the years that can be written.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  return format_seconds(static_cast<std::int64_t>(seconds), 'T').value_or("") + "+00:00";
}

std::string format_utc_timestamp(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return std::string(kEmpty);
    case Type::string: {
      const auto& text = value.get_ref<const std::string&>();
      return text.empty() ? std::string(kEmpty) : display_form(text);
    }
    case Type::boolean:
      return value.get<bool>() ? "True" : std::string(kEmpty);
    case Type::number_integer: {
      const auto number = value.get<std::int64_t>();
      return number == 0 ? std::string(kEmpty) : display_form(std::to_string(number));
    }
    case Type::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      return number == 0 ? std::string(kEmpty) : display_form(std::to_string(number));
    }
    case Type::number_float: {
      const auto number = value.get<double>();
      if (number == 0.0) {
        return std::string(kEmpty);
      }
      if (std::isnan(number)) {
        return "nan";
      }
      if (std::isinf(number)) {
        return number > 0 ? "inf" : "-inf";
      }
      return format_float(number);
    }
    case Type::array:
    case Type::object:
    case Type::binary:
      return value.empty() ? std::string(kEmpty) : to_jsonl(value);
  }
  return std::string(kEmpty);
}

std::string format_utc_timestamp(const std::optional<std::string>& value) {
  if (!value || value->empty()) {
    return std::string(kEmpty);
  }
  return display_form(*value);
}

std::string format_utc_seconds(double seconds) {
  if (std::isnan(seconds)) {
    return std::string(kEmpty);
  }
  // Held within the range before the conversion, which is undefined beyond 64 bits.
  const auto whole = static_cast<std::int64_t>(std::clamp(seconds, kFirstSecond, kLastSecond));
  return display_seconds(whole).value_or(std::string(kEmpty));
}

std::optional<std::string> stored_utc_seconds(std::int64_t seconds) {
  const auto moment = static_cast<double>(seconds);
  if (moment < kFirstSecond || moment > kLastSecond) return std::nullopt;
  std::optional<std::string> stored = format_seconds(seconds, 'T');
  if (stored) *stored += "+00:00";
  return stored;
}

std::optional<double> parse_iso8601(const std::string& text) {
  const std::optional<std::int64_t> micros = read_iso8601(replace_z(text));
  if (!micros) {
    return std::nullopt;
  }
  const std::int64_t seconds = floor_seconds(*micros);
  return static_cast<double>(seconds) +
         static_cast<double>(*micros - seconds * kMicrosPerSecond) / kMicrosPerSecond;
}

std::optional<double> parse_iso8601_local(const std::string& text) {
  bool has_offset = false;
  const std::optional<std::int64_t> micros = read_iso8601(replace_z(text), &has_offset);
  if (!micros) {
    return std::nullopt;
  }
  std::int64_t seconds = floor_seconds(*micros);
  const std::int64_t fraction = *micros - seconds * kMicrosPerSecond;
  if (!has_offset) {
    // The fields were read as if they were UTC; the system's time zone says which instant
    // they name as a local time. In a gap or an overlap the C library decides.
    const sys_days day{days{seconds >= 0 ? seconds / kSecondsPerDay
                                         : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay)}};
    const std::int64_t in_day = seconds - day.time_since_epoch().count() * kSecondsPerDay;
    const year_month_day ymd{day};
    std::tm fields{};
    fields.tm_year = static_cast<int>(ymd.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    fields.tm_hour = static_cast<int>(in_day / 3600);
    fields.tm_min = static_cast<int>(in_day / 60 % 60);
    fields.tm_sec = static_cast<int>(in_day % 60);
    fields.tm_isdst = -1;
    const std::time_t instant = std::mktime(&fields);
    if (instant == static_cast<std::time_t>(-1) && fields.tm_year != 69) {
      return std::nullopt;
    }
    seconds = static_cast<std::int64_t>(instant);
  }
  return static_cast<double>(seconds) + static_cast<double>(fraction) / kMicrosPerSecond;
}

}  // namespace kestrova
