#include "kestrova/core/transfer/request.hpp"

#include <system_error>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {

std::string user_agent() { return std::string("Kestrova/") + build::VERSION; }

std::string request_address(std::string_view server, std::string_view path) {
  return strip_trailing_slashes(server) + std::string(path);
}

Json decode_reply(const std::string& body) {
  if (body.empty()) throw ReplyError(FailureKind::empty_reply, "The server sent an empty reply");
  if (!decode_utf8(body)) {
    throw ReplyError(FailureKind::invalid_utf8, "The server's reply is not valid UTF-8 text");
  }
  try {
    return parse_bounded_json(body, MAX_REPLY_DEPTH);
  } catch (const JsonTooDeep& e) {
    throw ReplyError(FailureKind::malformed_reply,
                     std::string("The server's reply is ") + e.what());
  } catch (const Json::exception& e) {
    throw ReplyError(FailureKind::invalid_json,
                     std::string("The server's reply is not JSON: ") + e.what());
  }
}

FailureKind failure_kind(const std::exception& failure) {
  if (const auto* e = dynamic_cast<const NetworkError*>(&failure)) return e->kind();
  if (const auto* e = dynamic_cast<const ReplyError*>(&failure)) return e->kind();
  if (dynamic_cast<const HttpStatusError*>(&failure)) return FailureKind::http_status;
  if (dynamic_cast<const std::system_error*>(&failure)) return FailureKind::os_error;
  return FailureKind::error;
}

std::string failure_detail(const std::exception& failure, std::size_t count) {
  return first_characters(failure.what(), count);
}

void require_object(const Json& reply, std::string_view path) {
  if (!reply.is_object()) {
    throw ReplyError(FailureKind::not_object,
                     "The server's reply to " + std::string(path) + " is not a JSON object");
  }
}

Json server_request(ConfigStore& store, const Context& context, std::string_view path,
                    const std::optional<Json>& body, std::optional<std::chrono::seconds> timeout) {
  const BuildSettings& settings = context.build_settings();
  http::Request request;
  request.url = request_address(store.config().server, path);
  request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
  if (body) {
    request.body = to_request_body(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.timeout = timeout.value_or(settings.request_timeout);
  request.deadline = settings.request_deadline;
  // The body carries the client secret: it goes to the configured origin only.
  request.same_origin_redirects = true;

  try {
    const http::Response response = http::perform(request);
    if (!http::is_success(response.status)) {
      throw HttpStatusError(
          response.status, http::status_message(response) + " (" + request_address("", path) + ")");
    }
    Json reply = decode_reply(response.body);
    const std::string now = utc_now(context.clock().wall_now());
    store.update([&](Config& c) { c.last_server_contact_at = now; },
                 config_fields(&Config::last_server_contact_at));
    return reply;
  } catch (const Interrupted&) {
    throw;  // the user's choice, not a failure of the server
  } catch (const std::exception& failure) {
    log_server_error(context, path, failure);
    throw;
  }
}

void log_server_error(const Context& context, std::string_view path,
                      const std::exception& failure) {
  Json fields = Json::object();
  fields["path"] = std::string(path);
  fields["error"] = failure_kind_name(failure_kind(failure));
  fields["detail"] = failure_detail(failure, 500);
  try {
    log_event(context, "server_error", fields);
  } catch (const std::exception&) {
    // An event log that cannot be written must not hide the failure itself.
  }
}

}  // namespace kestrova
