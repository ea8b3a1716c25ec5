#include "kestrova/core/registration.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "kestrova/core/client.hpp"
#include "kestrova/core/errors.hpp"
#include "kestrova/core/request.hpp"
#include "kestrova/core/timestamps.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova {
namespace {

[[noreturn]] void unusable_count(const Json& value) {
  throw ReplyError(
      "invalid_messages_10d",
      "The server sent a messages_10d value that is no whole number: " + to_request_body(value));
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Json registration_body(const Config& config, const std::string& platform_name) {
  Json body = Json::object();
  body["installation_id"] = config.installation_id;
  body["client_secret"] = config.client_secret.empty() ? Json(nullptr) : Json(config.client_secret);
  body["version"] = VERSION;
  body["platform"] = platform_name;
  body["location_mode"] = config.location_mode;
  body["location_cell"] = config.location_cell ? Json(*config.location_cell) : Json(nullptr);
  return body;
}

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

std::int64_t messages_10d_value(const Json& value) {
  using Limits = std::numeric_limits<std::int64_t>;
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto n = value.get<Json::number_unsigned_t>();
      if (n > static_cast<Json::number_unsigned_t>(Limits::max())) unusable_count(value);
      return static_cast<std::int64_t>(n);
    }
    case Json::value_t::number_float: {
      const double cut = std::trunc(value.get<double>());
      // 2^63 is the first value that no longer fits.
      if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) unusable_count(value);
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
        unusable_count(value);
      }
      std::uint64_t n = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
      const std::uint64_t largest = static_cast<std::uint64_t>(Limits::max()) + (negative ? 1 : 0);
      if (error != std::errc() || end != text.data() + text.size() || n > largest) {
        unusable_count(value);
      }
      // Unsigned arithmetic wraps, and the conversion keeps the two's complement value.
      return static_cast<std::int64_t>(negative ? 0 - n : n);
    }
    default:
      unusable_count(value);
  }
}

ConfigFieldSet access_fields_in(const Json& reply) {
  ConfigFieldSet fields;
  if (!reply.is_object()) return fields;
  for (const char* name : {"messages_10d", "eligible", "viewer_allowed", "viewer_grace_until",
                           "participation_expires_at"}) {
    if (reply.contains(name)) fields |= config_fields({name});
  }
  return fields;
}

void require_storable(const Config& config) {
  if (to_config_json(config_to_json(config)).size() > MAX_CONFIG_BYTES) {
    throw ReplyError("reply_too_large",
                     "The server's reply holds a value that would make config.json larger than " +
                         std::to_string(MAX_CONFIG_BYTES) + " bytes; nothing was stored");
  }
}

void store_access(Config& config, const Json& reply) {
  if (!reply.is_object()) return;
  // Worked out on a copy: a reply that cannot be stored whole changes nothing.
  Config next = config;
  if (reply.contains("messages_10d")) next.messages_10d = messages_10d_value(reply["messages_10d"]);
  if (reply.contains("eligible")) next.eligible = json_truth(reply["eligible"]);
  if (reply.contains("viewer_allowed")) next.viewer_allowed = json_truth(reply["viewer_allowed"]);
  if (reply.contains("viewer_grace_until")) next.viewer_grace_until = reply["viewer_grace_until"];
  if (reply.contains("participation_expires_at")) {
    next.participation_expires_at = reply["participation_expires_at"];
  }
  // Only the members kept as received can make the record grow.
  if (reply.contains("viewer_grace_until") || reply.contains("participation_expires_at")) {
    require_storable(next);
  }
  config = std::move(next);
}

ParticipationLine participation_line(const Config& config) {
  ParticipationLine line;
  line.count = std::clamp<std::int64_t>(config.messages_10d, 0, 10);
  line.minutes = 10 - line.count;
  line.expires = format_utc_timestamp(config.participation_expires_at);
  if (config.eligible) {
    line.key = "eligible";
  } else if (json_truth(config.participation_expires_at)) {
    line.key = "onboarding";
  } else {
    line.key = "onboarding_empty";
  }
  return line;
}

Json Client::register_() {
  static constexpr std::string_view kPath = "/api/v1/register";
  const Json reply = _request(kPath, registration_body(config(), platform::system_name()));
  require_object(reply, kPath);
  // The secret is set first, so that a messages_10d that cannot be converted leaves it in
  // memory for the next save.
  update_config(
      [&](Config& c) {
        if (const auto it = reply.find("client_secret");
            it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
          c.client_secret = it->get<std::string>();
        }
        _refused_if_too_large(kPath, [&] { store_access(c, reply); });
      },
      config_fields({"client_secret"}) | access_fields_in(reply));
  Json fields = Json::object();
  fields["eligible"] = reply.contains("eligible") ? reply["eligible"] : Json(nullptr);
  fields["messages_10d"] = reply.contains("messages_10d") ? reply["messages_10d"] : Json(nullptr);
  _log("registered", fields);
  return reply;
}

void Client::_store_access(const Json& reply) {
  update_config([&](Config& c) { store_access(c, reply); }, access_fields_in(reply),
                SaveMode::later);
}

void Client::_refused_if_too_large(std::string_view path, const std::function<void()>& store) {
  try {
    store();
  } catch (const ReplyError& failure) {
    if (failure.kind() == "reply_too_large") _log_server_error(path, failure);
    throw;
  }
}

std::string Client::participation_text() const {
  const ParticipationLine line = participation_line(config());
  if (line.key == "onboarding_empty") {
    return text(line.key, {{"count", line.count}, {"minutes", line.minutes}});
  }
  if (line.key == "eligible") {
    return text(line.key, {{"count", line.count}, {"expires", line.expires}});
  }
  return text(line.key,
              {{"count", line.count}, {"minutes", line.minutes}, {"expires", line.expires}});
}

}  // namespace kestrova
