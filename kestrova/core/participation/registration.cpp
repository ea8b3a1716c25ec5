#include "kestrova/core/participation/registration.hpp"

#include <algorithm>
#include <optional>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/core/state/json_values.hpp"
#include "kestrova/core/state/uuid.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

[[noreturn]] void unusable_count(const Json& value) {
  throw ReplyError(
      FailureKind::invalid_messages_10d,
      "The server sent a messages_10d value that is no whole number: " + to_request_body(value));
}

std::int64_t messages_10d(const Json& value) {
  if (const std::optional<std::int64_t> n = reply_whole_number(value)) return *n;
  unusable_count(value);
}

}  // namespace

Json registration_body(const Config& config, const std::string& platform_name) {
  Json body = Json::object();
  body["installation_id"] = config.installation_id;
  body["client_secret"] = config.client_secret.empty() ? Json(nullptr) : Json(config.client_secret);
  body["version"] = build::VERSION;
  body["platform"] = platform_name;
  body["location_mode"] = config.location_mode;
  body["location_cell"] = config.location_cell ? Json(*config.location_cell) : Json(nullptr);
  return body;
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
    throw ReplyError(FailureKind::reply_too_large,
                     "The server's reply holds a value that would make config.json larger than " +
                         std::to_string(MAX_CONFIG_BYTES) + " bytes; nothing was stored");
  }
}

void require_secret_size(std::string_view name, const Json& value) {
  const std::size_t size =
      value.is_string() ? value.get_ref<const std::string&>().size() : to_jsonl(value).size();
  if (size > MAX_SECRET_BYTES) {
    throw ReplyError(FailureKind::malformed_reply,
                     "The server sent a " + std::string(name) + " of " + std::to_string(size) +
                         " bytes, more than the " + std::to_string(MAX_SECRET_BYTES) +
                         " allowed; nothing was stored");
  }
}

void store_access(Config& config, const Json& reply) {
  if (!reply.is_object()) return;
  // Worked out on a copy: a reply that cannot be stored whole changes nothing.
  Config next = config;
  if (reply.contains("messages_10d")) next.messages_10d = messages_10d(reply["messages_10d"]);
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

void store_registration(Config& config, const Json& reply) {
  Config next = config;
  if (const auto it = reply.find("client_secret");
      it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    require_secret_size("client_secret", *it);
    next.client_secret = it->get<std::string>();
    // The secret counts against the bound as well, also when the reply brings no member
    // that store_access checks.
    require_storable(next);
  }
  try {
    store_access(next, reply);
  } catch (const ReplyError& failure) {
    // A count that cannot be converted leaves the secret, which the server has already
    // handed out, for the next save; a reply that cannot be stored leaves nothing.
    if (failure.kind() != FailureKind::reply_too_large) config.client_secret = next.client_secret;
    throw;
  }
  config = std::move(next);
}

ParticipationLine participation_line(const Config& config) {
  ParticipationLine line;
  line.count = std::clamp<std::int64_t>(config.messages_10d, 0, 10);
  line.minutes = 10 - line.count;
  // The server's value: a time in its display form, anything else as printable text.
  line.expires =
      printable_text(format_utc_timestamp(config.participation_expires_at), SHOWN_TEXT_LIMIT);
  if (config.eligible) {
    line.key = "eligible";
  } else if (json_truth(config.participation_expires_at)) {
    line.key = "onboarding";
  } else {
    line.key = "onboarding_empty";
  }
  return line;
}

Json register_installation(ConfigStore& store, const Context& context) {
  static constexpr std::string_view kPath = "/api/v1/register";
  Config sent = store.config();
  Json reply;
  try {
    reply = server_request(store, context, kPath, registration_body(sent, platform::system_name()));
  } catch (const HttpStatusError& refused) {
    // An identity without its secret that the server knows (the data folder was deleted and
    // the registry copy brought the identity back, or the secret was lost otherwise) can
    // never register again: the server lets only the holder of the secret do that. It is
    // replaced by a fresh one, as a missing identity would be, and registered once more.
    if (refused.status() != 401 || !sent.client_secret.empty()) throw;
    replace_identity(store, context, sent.installation_id);
    sent = store.config();
    reply = server_request(store, context, kPath, registration_body(sent, platform::system_name()));
  }
  require_object(reply, kPath);
  store.update(
      [&](Config& c) {
        refused_if_too_large(context, kPath, [&] {
          // A secret belongs to the identity it was issued for; one that another thread has
          // replaced meanwhile keeps the secret of its own registration.
          if (c.installation_id == sent.installation_id) {
            store_registration(c, reply);
          } else {
            store_access(c, reply);
          }
        });
      },
      config_fields({"client_secret"}) | access_fields_in(reply));
  Json fields = Json::object();
  fields["eligible"] = reply.contains("eligible") ? reply["eligible"] : Json(nullptr);
  fields["messages_10d"] = reply.contains("messages_10d") ? reply["messages_10d"] : Json(nullptr);
  log_event(context, "registered", fields);
  return reply;
}

void replace_identity(ConfigStore& store, const Context& context, const std::string& refused) {
  // What other processes stored meanwhile first: one of them may have replaced the identity
  // already, or registered it, and then this process takes theirs.
  store.save();
  std::string fresh;
  store.update([&](Config& c) {
    // Replaced or registered meanwhile (by another thread, or by the process whose save
    // was just taken over): the next registration sends that.
    if (c.installation_id != refused || !c.client_secret.empty()) return;
    fresh = random_uuid4();
    c.installation_id = fresh;
  });
  if (fresh.empty()) return;
  mirror_registry_identity(fresh);
  log_event(context, "identity_replaced",
            Json{{"previous_installation_id", refused}, {"installation_id", fresh}});
}

void store_access_later(ConfigStore& store, const Json& reply) {
  store.update([&](Config& c) { store_access(c, reply); }, access_fields_in(reply),
               ConfigStore::SaveMode::later);
}

void refused_if_too_large(const Context& context, std::string_view path,
                          const std::function<void()>& storing) {
  try {
    storing();
  } catch (const ReplyError& failure) {
    if (failure.kind() == FailureKind::reply_too_large ||
        failure.kind() == FailureKind::malformed_reply) {
      log_server_error(context, path, failure);
    }
    throw;
  }
}

std::string participation_text(const ConfigStore& store) {
  const ParticipationLine line = participation_line(store.config());
  const std::string language = store.language();
  if (line.key == "onboarding_empty") {
    return i18n::tr(language, line.key, {{"count", line.count}, {"minutes", line.minutes}});
  }
  if (line.key == "eligible") {
    return i18n::tr(language, line.key, {{"count", line.count}, {"expires", line.expires}});
  }
  return i18n::tr(language, line.key,
                  {{"count", line.count}, {"minutes", line.minutes}, {"expires", line.expires}});
}

}  // namespace kestrova
