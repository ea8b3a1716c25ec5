/*
 * Turns the configuration record into a JSON object and back, and works out and merges changes
 * field by field. Both the comparison and the merge go through the JSON form: differing_fields
 * yields a set of indexes into CONFIG_FIELDS, and overlay_fields copies those members from one
 * record's JSON over another's and reads the result back. A new field therefore has to be added to
 * CONFIG_FIELDS, config_to_json and config_from_json together, or it is lost on saving, loading or
 * merging.
 */
#include "kestrova/core/config.hpp"

#include "kestrova/core/json_values.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kestrova {
namespace {

Json time_value(double seconds) {
  // Whole values, the default 0 above all, are written without a fraction.
  if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 9.0e15) {
    return static_cast<std::int64_t>(seconds);
  }
  return seconds;
}

Json optional_text(const std::optional<std::string>& value) {
  if (value) return *value;
  return nullptr;
}

void take_text(const Json& v, std::string& field) {
  if (v.is_string()) field = v.get<std::string>();
}

// Null is a value of its own here and clears the field; a number, truth value, array or object
// leaves it as it was.
void take_optional_text(const Json& v, std::optional<std::string>& field) {
  if (v.is_null()) {
    field.reset();
  } else if (v.is_string()) {
    field = v.get<std::string>();
  }
}

void take_number(const Json& v, double& field) {
  if (v.is_number()) field = v.get<double>();
}

void take_integer(const Json& v, std::int64_t& field) {
  // A value that stored_whole_number turns down leaves the field unchanged.
  if (const std::optional<std::int64_t> n = stored_whole_number(v)) field = *n;
}

void take_bool(const Json& v, bool& field) {
  if (v.is_boolean()) field = v.get<bool>();
}

}  // namespace

ConfigFieldSet config_fields(std::initializer_list<std::string_view> names) {
  ConfigFieldSet set;
  for (std::string_view name : names) {
    const auto it = std::find(CONFIG_FIELDS.begin(), CONFIG_FIELDS.end(), name);
    // A misspelt name is a mistake in the calling code, hence logic_error and not an Error for the
    // user.
    if (it == CONFIG_FIELDS.end()) throw std::logic_error("no field " + std::string(name));
    // The bit is the name's position: "server" sets bit 0, "language" bit 17.
    set.set(static_cast<std::size_t>(it - CONFIG_FIELDS.begin()));
  }
  return set;
}

ConfigFieldSet differing_fields(const Config& a, const Config& b) {
  const Json ja = config_to_json(a);
  const Json jb = config_to_json(b);
  ConfigFieldSet set;
  for (std::size_t i = 0; i < CONFIG_FIELDS.size(); ++i) {
    const std::string name(CONFIG_FIELDS[i]);
    // The lookup on a const object needs the key to exist, so config_to_json must write every name
    // in CONFIG_FIELDS.
    if (ja[name] != jb[name]) set.set(i);
  }
  return set;
}

Config overlay_fields(const Config& base, const Config& mine, const ConfigFieldSet& changed) {
  if (changed.none()) return base;
  Json merged = config_to_json(base);
  const Json ours = config_to_json(mine);
  for (std::size_t i = 0; i < CONFIG_FIELDS.size(); ++i) {
    if (!changed.test(i)) continue;
    const std::string name(CONFIG_FIELDS[i]);
    // A field that `mine` has cleared arrives as null and so clears the one in `base` as well.
    merged[name] = ours[name];
  }
  // With `base` as the defaults, a merged value whose type does not fit falls back to what `base`
  // held.
  return config_from_json(merged, base);
}

Config default_config(const std::string& default_server) {
  Config c;
  c.server = default_server;
  return c;
}

Json config_to_json(const Config& c) {
  Json j = Json::object();
  j["server"] = c.server;
  j["installation_id"] = c.installation_id;
  j["client_secret"] = c.client_secret;
  j["location_mode"] = c.location_mode;
  j["location_cell"] = optional_text(c.location_cell);
  j["last_map_opened"] = time_value(c.last_map_opened);
  j["next_poll_at"] = time_value(c.next_poll_at);
  j["last_server_contact_at"] = optional_text(c.last_server_contact_at);
  j["pending_assignment"] = c.pending_assignment;
  j["last_update_check_date"] = optional_text(c.last_update_check_date);
  j["last_update_notice_date"] = optional_text(c.last_update_notice_date);
  j["latest_version"] = optional_text(c.latest_version);
  j["messages_10d"] = c.messages_10d;
  j["eligible"] = c.eligible;
  j["viewer_allowed"] = c.viewer_allowed;
  j["viewer_grace_until"] = c.viewer_grace_until;
  j["participation_expires_at"] = c.participation_expires_at;
  j["language"] = c.language;
  return j;
}

// `c` arrives holding the defaults and is overwritten field by field, so a missing key needs no
// handling of its own.
Config config_from_json(const Json& object, Config c) {
  // The pointer refers into `object`; nullptr means the key is absent, which differs from a key
  // that holds null.
  auto field = [&](std::string_view name) -> const Json* {
    auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
  };
  if (const Json* v = field("server")) take_text(*v, c.server);
  if (const Json* v = field("installation_id")) take_text(*v, c.installation_id);
  if (const Json* v = field("client_secret")) take_text(*v, c.client_secret);
  if (const Json* v = field("location_mode")) take_text(*v, c.location_mode);
  if (const Json* v = field("location_cell")) take_optional_text(*v, c.location_cell);
  if (const Json* v = field("last_map_opened")) take_number(*v, c.last_map_opened);
  if (const Json* v = field("next_poll_at")) take_number(*v, c.next_poll_at);
  if (const Json* v = field("last_server_contact_at")) {
    take_optional_text(*v, c.last_server_contact_at);
  }
  if (const Json* v = field("pending_assignment")) {
    // An array, text or number is dropped, so the field holds an object or null as long as the
    // default does.
    if (v->is_object() || v->is_null()) c.pending_assignment = *v;
  }
  if (const Json* v = field("last_update_check_date")) {
    take_optional_text(*v, c.last_update_check_date);
  }
  if (const Json* v = field("last_update_notice_date")) {
    take_optional_text(*v, c.last_update_notice_date);
  }
  if (const Json* v = field("latest_version")) take_optional_text(*v, c.latest_version);
  if (const Json* v = field("messages_10d")) take_integer(*v, c.messages_10d);
  if (const Json* v = field("eligible")) take_bool(*v, c.eligible);
  if (const Json* v = field("viewer_allowed")) take_bool(*v, c.viewer_allowed);
  // This and the next field are raw JSON in the record, so a value of whatever type is taken over,
  // null included.
  if (const Json* v = field("viewer_grace_until")) c.viewer_grace_until = *v;
  if (const Json* v = field("participation_expires_at")) c.participation_expires_at = *v;
  if (const Json* v = field("language")) take_text(*v, c.language);
  return c;
}

}  // namespace kestrova
