// The configuration record and its JSON form (config.json).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/json_forms.hpp"

namespace kestrova {

// The persisted configuration: 18 fields, in the order in which config.json holds them.
struct Config {
  std::string server;                                  // base address, no trailing "/"
  std::string installation_id;                         // canonical version-4 UUID
  std::string client_secret;                           // "" until registered
  std::string location_mode = "ip";                    // "ip", "manual" or "browser"
  std::optional<std::string> location_cell;            // "lat,lon" or null
  double last_map_opened = 0;                          // epoch seconds, 0 = never
  double next_poll_at = 0;                             // epoch seconds, 0 = at once
  std::optional<std::string> last_server_contact_at;   // stored timestamp form
  Json pending_assignment = nullptr;                   // object as received, or null
  std::optional<std::string> last_update_check_date;   // local YYYY-MM-DD
  std::optional<std::string> last_update_notice_date;  // local YYYY-MM-DD
  std::optional<std::string> latest_version;
  std::int64_t messages_10d = 0;
  bool eligible = false;
  bool viewer_allowed = true;
  Json viewer_grace_until = nullptr;        // as the server sent it
  Json participation_expires_at = nullptr;  // as the server sent it
  std::string language;                     // "de" or "en" once loaded
};

// The field names in their order.
inline constexpr std::array<std::string_view, 18> CONFIG_FIELDS = {"server",
                                                                   "installation_id",
                                                                   "client_secret",
                                                                   "location_mode",
                                                                   "location_cell",
                                                                   "last_map_opened",
                                                                   "next_poll_at",
                                                                   "last_server_contact_at",
                                                                   "pending_assignment",
                                                                   "last_update_check_date",
                                                                   "last_update_notice_date",
                                                                   "latest_version",
                                                                   "messages_10d",
                                                                   "eligible",
                                                                   "viewer_allowed",
                                                                   "viewer_grace_until",
                                                                   "participation_expires_at",
                                                                   "language"};

// A set of fields, each at its index in CONFIG_FIELDS.
using ConfigFieldSet = std::bitset<CONFIG_FIELDS.size()>;

// The set that holds the fields of the given names (names from CONFIG_FIELDS only).
ConfigFieldSet config_fields(std::initializer_list<std::string_view> names);

// The fields whose JSON form differs between `a` and `b`.
ConfigFieldSet differing_fields(const Config& a, const Config& b);

// `base` with the fields of `changed` taken from `mine`.
Config overlay_fields(const Config& base, const Config& mine, const ConfigFieldSet& changed);

// The record with every field at its default; `server` is the build's default server.
Config default_config(const std::string& default_server);

// The record as a JSON object with all 18 fields in order. The two times are written as
// integers while they hold whole numbers (so the defaults read 0), else with fraction.
Json config_to_json(const Config& config);

// Takes the fields that `object` holds over `defaults`; other keys are ignored. A value
// whose JSON type does not fit its field (a text for a number, null for a truth value, an
// object for a text) keeps the default, so that no later operation trips over it.
Config config_from_json(const Json& object, Config defaults);

}  // namespace kestrova
