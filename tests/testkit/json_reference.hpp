// The JSON library's reading of a history line and of a value's archive text, written out
// plainly from the library's own tree: the reference that the history's record reader is held
// to, in the tests and by the history fuzz target.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "kestrova/core/state/secrets.hpp"
#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/json_forms_internal.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/timestamps.hpp"

namespace kestrova::test {

// `text` with each number token outside strings that strtod reads as an infinity (a number
// beyond the range of a double, which the JSON library refuses) written as null. A token is
// a run of the characters numbers are made of, taken only when it is a JSON number, so that
// a text the library refuses for any other reason stays refused.
inline std::string with_huge_numbers_null(std::string_view text) {
  static const std::regex json_number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  const auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string || c == '"' || !(c == '-' || (c >= '0' && c <= '9'))) {
      if (in_string && c == '\\' && i + 1 < text.size()) {
        out += text.substr(i, 2);
        i += 2;
        continue;
      }
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_number(text[end])) ++end;
    const std::string token(text.substr(i, end - i));
    errno = 0;
    const double value = std::strtod(token.c_str(), nullptr);
    const bool huge = errno == ERANGE && std::isinf(value) && std::regex_match(token, json_number);
    out += huge ? "null" : token;
    i = end;
  }
  return out;
}

// The record on a line as the JSON library reads it: its object without the secret members,
// or absent for a line that holds no JSON object. A byte-order mark at the start of a line
// is no part of it (only the file's own one is, and the line reader removes that). A number
// beyond the range of a double reads as null: the library would refuse the line for it,
// where the history keeps the record.
inline std::optional<Json> reference_history_record(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json value = parse_bounded_json_or_discarded(with_huge_numbers_null(line));
  if (!value.is_object()) return std::nullopt;
  remove_secrets(value);
  return value;
}

// The archive text of `value` under `key`.
inline std::string reference_archive_value(std::string_view key, const Json& value) {
  if (value.is_null()) return "";
  if (key == "checked_at") return format_utc_timestamp(value);
  switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      return to_archive_json(value);
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<Json::number_integer_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<Json::number_unsigned_t>());
    case Json::value_t::number_float:
      return format_float(value.get<Json::number_float_t>());
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "";
}

}  // namespace kestrova::test
