#include "kestrova/core/participation/viewer.hpp"

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/registration.hpp"
#include "kestrova/core/state/json_values.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {

std::optional<std::string> reply_text(const Json* value) {
  if (value == nullptr || !json_truth(*value)) return std::string();
  switch (value->type()) {
    case Json::value_t::string:
      return value->get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(value->get<Json::number_integer_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value->get<Json::number_unsigned_t>());
    case Json::value_t::number_float:
      return format_float(value->get<double>());
    default:
      return std::nullopt;
  }
}

namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> map_ticket(const Json& reply) {
  std::optional<std::string> ticket = reply_text(member(reply, "access_token"));
  if (!ticket || ticket->empty() || character_count(*ticket) > MAP_TICKET_MAX_LENGTH) {
    return std::nullopt;
  }
  return ticket;
}

std::string map_expiry(const Json& reply) {
  const Json* value = member(reply, "expires_at");
  if (std::optional<std::string> text = reply_text(value)) return *text;
  // Handed on unread: whatever else the server sent, in its JSON form.
  return to_request_body(*value);
}

std::string map_address(std::string_view server, std::string_view language, std::string_view ticket,
                        std::string_view expiry) {
  const char* page = i18n::Bilingual{"/map.html", "/karte.html"}.pick(language);
  return strip_trailing_slashes(server) + page + "#" +
         form_encode_pairs({{"access", std::string(ticket)}, {"expires", std::string(expiry)}});
}

Json public_status(ConfigStore& store, const Context& context) {
  if (!store.config().viewer_allowed) {
    throw AccessDeniedError(i18n::tr(store.language(), "status_locked"));
  }
  Json reply = server_request(store, context, "/api/v1/status");
  require_object(reply, "/api/v1/status");
  return reply;
}

std::string open_map(ConfigStore& store, const Context& context, const ProgressListener& progress) {
  const double now = context.clock().wall_seconds();
  if (now - store.config().last_map_opened < MAP_MIN_INTERVAL_SECONDS) {
    throw RefusalError(i18n::tr(store.language(), "map_rate"));
  }
  if (store.config().client_secret.empty()) register_installation(store, context, progress);

  const Config current = store.config();
  Json body = Json::object();
  body["installation_id"] = current.installation_id;
  body["client_secret"] = current.client_secret;
  Json reply;
  try {
    reply = server_request(store, context, "/api/v1/viewer-token", body);
  } catch (const HttpStatusError& e) {
    if (e.status() == 403) throw AccessDeniedError(i18n::tr(store.language(), "map_locked"));
    if (e.status() == 429) throw RefusalError(i18n::tr(store.language(), "map_rate"));
    throw;
  }
  require_object(reply, "/api/v1/viewer-token");
  refused_if_too_large(context, "/api/v1/viewer-token", [&] { store_access_later(store, reply); });

  const std::optional<std::string> ticket = map_ticket(reply);
  if (!ticket) throw RefusalError(i18n::tr(store.language(), "map_token_invalid"));
  std::string address = map_address(current.server, store.language(), *ticket, map_expiry(reply));
  try {
    context.launcher().open(address);
  } catch (const std::exception&) {
    // Whether a browser could be started is not examined: the address is returned as well.
  }
  store.update([&](Config& c) { c.last_map_opened = now; },
               config_fields(&Config::last_map_opened));
  return address;
}

}  // namespace kestrova
