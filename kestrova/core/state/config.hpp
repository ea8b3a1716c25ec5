// The configuration record and its JSON form (config.json).
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// The persisted configuration: 18 fields. Their names in config.json, their order there,
// their defaults and how a stored value is read back are the rows of CONFIG_TABLE below.
struct Config {
  Config();  // every field at its default (server: "")

  std::string server;                                  // base address, no trailing "/"
  std::string installation_id;                         // canonical version-4 UUID
  std::string client_secret;                           // "" until registered
  std::string location_mode;                           // "ip", "manual" or "browser"
  std::optional<std::string> location_cell;            // "lat,lon" or null
  double last_map_opened;                              // epoch seconds, 0 = never
  double next_poll_at;                                 // epoch seconds, 0 = at once
  std::optional<std::string> last_server_contact_at;   // stored timestamp form
  Json pending_assignment;                             // object as received, or null
  std::optional<std::string> last_update_check_date;   // local YYYY-MM-DD
  std::optional<std::string> last_update_notice_date;  // local YYYY-MM-DD
  std::optional<std::string> latest_version;
  std::int64_t messages_10d;
  bool eligible;
  bool viewer_allowed;
  Json viewer_grace_until;        // as the server sent it
  Json participation_expires_at;  // as the server sent it
  std::string language;           // "de" or "en" once loaded
};

// The kinds of field. Each writes its value into config.json (`save`), takes a stored value
// back when its JSON type fits (`take`; any other value leaves the field as it is, so that a
// mistyped value keeps the default and no later operation trips over it) and sets its
// default (`reset`).

// A text; stored as a JSON string.
struct TextField {
  std::string_view name;
  std::string Config::*member;
  std::string_view initial;
  Json save(const Config& c) const;
  void take(const Json& value, Config& c) const;
  void reset(Config& c) const;
};

// A text or null (the default).
struct OptionalTextField {
  std::string_view name;
  std::optional<std::string> Config::*member;
  Json save(const Config& c) const;
  void take(const Json& value, Config& c) const;
  void reset(Config& c) const;
};

// A time in epoch seconds, 0 by default; written as an integer while it holds a whole
// number (so the default reads 0), else with fraction. Any JSON number is taken.
struct TimeField {
  std::string_view name;
  double Config::*member;
  Json save(const Config& c) const;
  void take(const Json& value, Config& c) const;
  void reset(Config& c) const;
};

// A whole number, 0 by default; taken by the rule of `stored_whole_number`.
struct WholeNumberField {
  std::string_view name;
  std::int64_t Config::*member;
  Json save(const Config& c) const;
  void take(const Json& value, Config& c) const;
  void reset(Config& c) const;
};

// A truth value; only JSON true and false are taken.
struct TruthField {
  std::string_view name;
  bool Config::*member;
  bool initial;
  Json save(const Config& c) const;
  void take(const Json& value, Config& c) const;
  void reset(Config& c) const;
};

// A JSON object or null (the default); other values are not taken.
struct ObjectField {
  std::string_view name;
  Json Config::*member;
  Json save(const Config& c) const;
  void take(const Json& value, Config& c) const;
  void reset(Config& c) const;
};

// A JSON value kept as the server sent it, null by default; any value is taken.
struct AsSentField {
  std::string_view name;
  Json Config::*member;
  Json save(const Config& c) const;
  void take(const Json& value, Config& c) const;
  void reset(Config& c) const;
};

// The fields in the order in which config.json holds them, one row each: the name in
// config.json, the member, and the default where the kind does not fix it. Loading,
// defaults, saving and the merge of changed fields all go through these rows.
inline constexpr std::tuple CONFIG_TABLE{
    TextField{"server", &Config::server, ""},  // default_config puts the build's server
    TextField{"installation_id", &Config::installation_id, ""},
    TextField{"client_secret", &Config::client_secret, ""},
    TextField{"location_mode", &Config::location_mode, "ip"},
    OptionalTextField{"location_cell", &Config::location_cell},
    TimeField{"last_map_opened", &Config::last_map_opened},
    TimeField{"next_poll_at", &Config::next_poll_at},
    OptionalTextField{"last_server_contact_at", &Config::last_server_contact_at},
    ObjectField{"pending_assignment", &Config::pending_assignment},
    OptionalTextField{"last_update_check_date", &Config::last_update_check_date},
    OptionalTextField{"last_update_notice_date", &Config::last_update_notice_date},
    OptionalTextField{"latest_version", &Config::latest_version},
    WholeNumberField{"messages_10d", &Config::messages_10d},
    TruthField{"eligible", &Config::eligible, false},
    TruthField{"viewer_allowed", &Config::viewer_allowed, true},
    AsSentField{"viewer_grace_until", &Config::viewer_grace_until},
    AsSentField{"participation_expires_at", &Config::participation_expires_at},
    TextField{"language", &Config::language, ""},
};

// The field names in their order.
inline constexpr auto CONFIG_FIELDS = std::apply(
    [](const auto&... field) {
      return std::array<std::string_view, sizeof...(field)>{field.name...};
    },
    CONFIG_TABLE);

// A set of fields, each at its index in CONFIG_FIELDS.
using ConfigFieldSet = std::bitset<CONFIG_FIELDS.size()>;

namespace detail {

// Left undefined on purpose: config_fields calls it for a member without a row in
// CONFIG_TABLE, which stops the compilation there.
void config_member_without_row();

// The index of the row of CONFIG_TABLE that holds `member`, or CONFIG_FIELDS.size().
template <typename Member>
constexpr std::size_t config_field_index(Member member) {
  std::size_t found = CONFIG_FIELDS.size();
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        (
            [&] {
              if constexpr (std::is_same_v<decltype(field.member), Member>) {
                if (field.member == member) found = index;
              }
              ++index;
            }(),
            ...);
      },
      CONFIG_TABLE);
  return found;
}

}  // namespace detail

// The set that holds the fields of the given members of Config, as in
// `config_fields(&Config::location_mode, &Config::location_cell)`: worked out while compiling,
// so that only a member with its row in CONFIG_TABLE compiles.
template <typename... Members>
consteval ConfigFieldSet config_fields(Members... members) {
  static_assert(CONFIG_FIELDS.size() <= 64, "a set is built from a 64-bit mask");
  std::uint64_t bits = 0;
  for (const std::size_t index : {detail::config_field_index(members)...}) {
    if (index >= CONFIG_FIELDS.size()) detail::config_member_without_row();
    bits |= std::uint64_t{1} << index;
  }
  return ConfigFieldSet(bits);
}

// The fields whose JSON form differs between `a` and `b`.
ConfigFieldSet differing_fields(const Config& a, const Config& b);

// `base` with the fields of `changed` taken from `mine`: every field goes through its saved
// form, as if the merged record had been written and read back.
Config overlay_fields(const Config& base, const Config& mine, const ConfigFieldSet& changed);

// The record with every field at its default; `server` is the build's default server.
Config default_config(const std::string& default_server);

// The record as a JSON object with all 18 fields in order.
Json config_to_json(const Config& config);

// Takes the fields that `object` holds over `defaults`, each by the rule of its kind;
// other keys are ignored.
Config config_from_json(const Json& object, Config defaults);

}  // namespace kestrova
