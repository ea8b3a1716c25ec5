// The JSON library's reading of a history line and of a value's archive text, written out
// plainly from the library's own tree: the reference that the history's record reader is held
// to, in the tests and by the history fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/state/secrets.hpp"
#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/timestamps.hpp"

namespace kestrova::test {

// The record on a line as the JSON library reads it: its object without the secret members,
// or absent for a line that holds no JSON object. A byte-order mark at the start of a line
// is no part of it (only the file's own one is, and the line reader removes that).
inline std::optional<Json> reference_history_record(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json value = parse_bounded_json_or_discarded(line);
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
