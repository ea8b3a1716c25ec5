#include "kestrova/core/participation/registration.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/core/state/json_values.hpp"
#include "kestrova/core/state/uuid.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

std::filesystem::path replacement_mark_path(const Context& context) {
  return context.paths().root / IDENTITY_REPLACED_FILE;
}

// The identity that the replacement mark names and the time of its replacement in seconds
// since the epoch; absent when there is no mark or it cannot be read as one (which then
// stops no replacement).
struct ReplacementMark {
  std::string installation_id;
  double replaced_at = 0;
};
std::optional<ReplacementMark> read_replacement_mark(const Context& context) {
  // The mark holds an identity and a time: anything longer, or no regular file, is no mark.
  constexpr std::size_t kMaxMarkBytes = 4096;
  std::optional<std::string> text;
  try {
    text = platform::read_file_if_exists(replacement_mark_path(context), kMaxMarkBytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  const Json mark = parse_bounded_json_or_discarded(*text);
  if (!mark.is_object()) return std::nullopt;
  const auto id = mark.find("installation_id");
  const auto at = mark.find("replaced_at");
  if (id == mark.end() || !id->is_string() || at == mark.end() || !at->is_string()) {
    return std::nullopt;
  }
  const std::optional<double> seconds = parse_iso8601(at->get<std::string>());
  if (!seconds) return std::nullopt;
  return ReplacementMark{id->get<std::string>(), *seconds};
}

// Marks `id` as made by a replacement now, written whole over an earlier mark.
void write_replacement_mark(const Context& context, const std::string& id) {
  const Json mark{{"installation_id", id}, {"replaced_at", utc_now(context.clock().wall_now())}};
  platform::ReplacementFile file(replacement_mark_path(context), true);
  file.write(to_jsonl(mark) + platform::native_line_end());
  file.commit();
}

// True when `id` was made by a replacement less than IDENTITY_REPLACEMENT_REST_SECONDS ago (or
// as much after now, for a clock set back) and has not registered since.
bool replaced_lately(const Context& context, const std::string& id) {
  const std::optional<ReplacementMark> mark = read_replacement_mark(context);
  return mark && mark->installation_id == id &&
         std::fabs(context.clock().wall_seconds() - mark->replaced_at) <
             IDENTITY_REPLACEMENT_REST_SECONDS;
}

// Removes the replacement mark when it names `id`, which has registered now. A mark that
// cannot be removed is left; it only ever stops the replacement of that identity.
void forget_replacement(const Context& context, const std::string& id) {
  const std::optional<ReplacementMark> mark = read_replacement_mark(context);
  if (!mark || mark->installation_id != id) return;
  std::error_code ec;
  std::filesystem::remove(replacement_mark_path(context), ec);
}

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
  // The reply names each as config.json does.
  static constexpr ConfigFieldSet kAccess =
      config_fields(&Config::messages_10d, &Config::eligible, &Config::viewer_allowed,
                    &Config::viewer_grace_until, &Config::participation_expires_at);
  ConfigFieldSet fields;
  if (!reply.is_object()) return fields;
  for (std::size_t i = 0; i < CONFIG_FIELDS.size(); ++i) {
    if (kAccess.test(i) && reply.contains(std::string(CONFIG_FIELDS[i]))) fields.set(i);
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

Json register_installation(ConfigStore& store, const Context& context,
                           const ProgressListener& progress) {
  static constexpr std::string_view kPath = "/api/v1/register";
  Config sent = store.config();
  Json reply;
  try {
    reply = server_request(store, context, kPath, registration_body(sent, platform::system_name()));
  } catch (const HttpStatusError& refused) {
    // An identity without its secret that the server knows (the data folder was deleted and
    // the registry copy brought the identity back, or the secret was lost otherwise) can
    // never register again: the server lets only the holder of the secret do that. It is
    // replaced by a fresh one, as a missing identity would be, and registered once more;
    // one made by a replacement is kept and the refusal passes on (replace_identity).
    if (refused.status() != 401 || !sent.client_secret.empty()) throw;
    const std::string previous = sent.installation_id;
    const IdentityReplacement outcome = replace_identity(store, context, previous);
    if (outcome == IdentityReplacement::kept) throw;
    sent = store.config();
    if (outcome == IdentityReplacement::replaced) {
      report_progress(
          progress, ProgressKind::identity_replaced,
          Json{{"previous_installation_id", previous}, {"installation_id", sent.installation_id}});
    }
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
      config_fields(&Config::client_secret) | access_fields_in(reply));
  // Registered once: a later refusal of this identity may replace it again.
  forget_replacement(context, sent.installation_id);
  Json fields = Json::object();
  fields["eligible"] = reply.contains("eligible") ? reply["eligible"] : Json(nullptr);
  fields["messages_10d"] = reply.contains("messages_10d") ? reply["messages_10d"] : Json(nullptr);
  log_event(context, "registered", fields);
  return reply;
}

IdentityReplacement replace_identity(ConfigStore& store, const Context& context,
                                     const std::string& refused) {
  // Decided on config.json as it is now and under the data folder's lock, together with the
  // mark: of the processes refused at the same time only one replaces the identity, and the
  // others take its identity over.
  IdentityReplacement outcome = IdentityReplacement::taken_over;
  std::string fresh;
  store.update_current([&](Config& c) {
    // Replaced or registered meanwhile (by another thread or process): the next registration
    // sends that.
    if (c.installation_id != refused || !c.client_secret.empty()) return;
    if (replaced_lately(context, refused)) {
      outcome = IdentityReplacement::kept;
      return;
    }
    fresh = random_uuid4();
    // The mark first: a save that fails after it leaves a mark of an identity never stored,
    // which stops nothing.
    write_replacement_mark(context, fresh);
    c.installation_id = fresh;
    outcome = IdentityReplacement::replaced;
  });
  // The save has mirrored the fresh identity to the registry copy.
  if (outcome == IdentityReplacement::replaced) {
    log_event(context, "identity_replaced",
              Json{{"previous_installation_id", refused}, {"installation_id", fresh}});
  }
  return outcome;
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
