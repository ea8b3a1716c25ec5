#include "kestrova/core/state/config.hpp"

#include "kestrova/core/state/json_values.hpp"

#include <cmath>

namespace kestrova {
namespace {

// Calls visit(index, row) for each row of CONFIG_TABLE in order.
template <typename Visit>
void for_each_field(Visit&& visit) {
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        (visit(index++, field), ...);
      },
      CONFIG_TABLE);
}

}  // namespace

Json TextField::save(const Config& c) const { return c.*member; }
void TextField::take(const Json& value, Config& c) const {
  if (value.is_string()) c.*member = value.get<std::string>();
}
void TextField::reset(Config& c) const { c.*member = std::string(initial); }

Json OptionalTextField::save(const Config& c) const {
  if (const std::optional<std::string>& value = c.*member) return *value;
  return nullptr;
}
void OptionalTextField::take(const Json& value, Config& c) const {
  if (value.is_null()) {
    (c.*member).reset();
  } else if (value.is_string()) {
    c.*member = value.get<std::string>();
  }
}
void OptionalTextField::reset(Config& c) const { (c.*member).reset(); }

Json TimeField::save(const Config& c) const {
  const double seconds = c.*member;
  // Whole values, the default 0 above all, are written without a fraction.
  if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 9.0e15) {
    return static_cast<std::int64_t>(seconds);
  }
  return seconds;
}
void TimeField::take(const Json& value, Config& c) const {
  if (value.is_number()) c.*member = value.get<double>();
}
void TimeField::reset(Config& c) const { c.*member = 0; }

Json WholeNumberField::save(const Config& c) const { return c.*member; }
void WholeNumberField::take(const Json& value, Config& c) const {
  if (const std::optional<std::int64_t> n = stored_whole_number(value)) c.*member = *n;
}
void WholeNumberField::reset(Config& c) const { c.*member = 0; }

Json TruthField::save(const Config& c) const { return c.*member; }
void TruthField::take(const Json& value, Config& c) const {
  if (value.is_boolean()) c.*member = value.get<bool>();
}
void TruthField::reset(Config& c) const { c.*member = initial; }

Json ObjectField::save(const Config& c) const { return c.*member; }
void ObjectField::take(const Json& value, Config& c) const {
  if (value.is_object() || value.is_null()) c.*member = value;
}
void ObjectField::reset(Config& c) const { c.*member = nullptr; }

Json AsSentField::save(const Config& c) const { return c.*member; }
void AsSentField::take(const Json& value, Config& c) const { c.*member = value; }
void AsSentField::reset(Config& c) const { c.*member = nullptr; }

Config::Config() {
  for_each_field([&](std::size_t, const auto& field) { field.reset(*this); });
}

ConfigFieldSet differing_fields(const Config& a, const Config& b) {
  ConfigFieldSet set;
  for_each_field([&](std::size_t i, const auto& field) {
    if (field.save(a) != field.save(b)) set.set(i);
  });
  return set;
}

Config overlay_fields(const Config& base, const Config& mine, const ConfigFieldSet& changed) {
  if (changed.none()) return base;
  Config merged = base;
  for_each_field([&](std::size_t i, const auto& field) {
    field.take(field.save(changed.test(i) ? mine : base), merged);
  });
  return merged;
}

Config default_config(const std::string& default_server) {
  Config c;
  c.server = default_server;
  return c;
}

Json config_to_json(const Config& c) {
  Json j = Json::object();
  for_each_field(
      [&](std::size_t, const auto& field) { j[std::string(field.name)] = field.save(c); });
  return j;
}

Config config_from_json(const Json& object, Config c) {
  for_each_field([&](std::size_t, const auto& field) {
    if (const auto it = object.find(std::string(field.name)); it != object.end()) {
      field.take(*it, c);
    }
  });
  return c;
}

}  // namespace kestrova
