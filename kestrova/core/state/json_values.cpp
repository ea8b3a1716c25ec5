#include "kestrova/core/state/json_values.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

// White space as the C library classifies it in the program's locale.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool json_truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<Json::number_integer_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<Json::number_unsigned_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

std::optional<std::int64_t> reply_whole_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto n = value.get<Json::number_unsigned_t>();
      if (n > static_cast<Json::number_unsigned_t>(Limits::max())) return Limits::max();
      return static_cast<std::int64_t>(n);
    }
    case Json::value_t::number_float: {
      // A number too large for its type is read as infinite; it is still a number.
      const double cut = std::trunc(value.get<double>());
      if (std::isnan(cut)) return std::nullopt;
      // 2^63 is the first value that no longer fits, -2^63 the last one that does.
      if (cut >= 9223372036854775808.0) return Limits::max();
      if (cut <= -9223372036854775808.0) return Limits::min();
      return static_cast<std::int64_t>(cut);
    }
    case Json::value_t::string: {
      std::string_view text = value.get_ref<const std::string&>();
      while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
      while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      // One sign, then decimal digits only.
      bool negative = false;
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
      }
      if (text.empty() ||
          !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      std::uint64_t n = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
      const std::uint64_t largest = static_cast<std::uint64_t>(Limits::max()) + (negative ? 1 : 0);
      // Digits only, so the one failure left is a number beyond 64 bits.
      if (error == std::errc::result_out_of_range || n > largest) {
        return negative ? Limits::min() : Limits::max();
      }
      // Unsigned arithmetic wraps, and the conversion keeps the two's complement value.
      return static_cast<std::int64_t>(negative ? 0 - n : n);
    }
    default:
      return std::nullopt;
  }
}

std::int64_t reply_count(const Json& value) {
  std::int64_t count = 0;
  if (value.is_boolean()) {
    count = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    count = n > static_cast<std::uint64_t>(Limits::max()) ? Limits::max()
                                                          : static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    count = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    // A number too large for its type is read as infinite: very many.
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) throw ReplyError(FailureKind::not_count, "count is not a number");
    count = d >= 9.2e18    ? Limits::max()
            : d <= -9.2e18 ? Limits::min()
                           : static_cast<std::int64_t>(d);
  } else if (value.is_string()) {
    const std::string& raw = value.get_ref<const std::string&>();
    const std::u32string decoded = decode_utf8_lossy(raw);
    const std::u32string_view text = trim_white_space(decoded);
    if (!raw.empty()) {
      std::size_t i = 0;
      bool negative = false;
      if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) negative = text[i++] == U'-';
      if (i == text.size())
        throw ReplyError(FailureKind::not_count, "count is not a whole number: " + raw);
      std::int64_t n = 0;
      for (; i < text.size(); ++i) {
        if (text[i] < U'0' || text[i] > U'9') {
          throw ReplyError(FailureKind::not_count, "count is not a whole number: " + raw);
        }
        const auto digit = static_cast<std::int64_t>(text[i] - U'0');
        // Held at the largest 64-bit integer once the digits go beyond it.
        n = n > (Limits::max() - digit) / 10 ? Limits::max() : n * 10 + digit;
      }
      count = negative ? -n : n;
    }
  } else if (value.empty()) {  // null, an empty list or object
    count = 0;
  } else {
    throw ReplyError(FailureKind::not_count, "count is not a number: " + value.dump());
  }
  return count < 0 ? 0 : count;
}

std::optional<std::int64_t> stored_whole_number(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(Limits::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace kestrova
