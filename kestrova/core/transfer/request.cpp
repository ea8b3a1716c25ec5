#include "kestrova/core/transfer/request.hpp"

#include <system_error>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {

std::string user_agent() { return std::string("Kestrova/") + build::VERSION; }

std::string request_address(std::string_view server, std::string_view path) {
  return strip_trailing_slashes(server) + std::string(path);
}

namespace {

// White space and control characters of Unicode, which no address holds literally.
bool is_blank_or_control(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

bool is_server_address(std::string_view text) {
  // The value that is stored and used, without its trailing slashes ("http:///" is "http:").
  const std::string address = strip_trailing_slashes(text);
  if (!starts_with_ignoring_ascii_case(address, "http://") &&
      !starts_with_ignoring_ascii_case(address, "https://")) {
    return false;
  }
  const std::optional<std::u32string> decoded = decode_utf8(address);
  if (!decoded) return false;
  for (const char32_t c : *decoded) {
    if (is_blank_or_control(c)) return false;
  }
  // A host (url_origin's rule, that of the request layer's redirects): without one the
  // transfer library would read the path that each request adds as the host ("http:" +
  // "/api/v1/poll" asks a host named "api").
  return !http::url_origin(address).empty();
}

std::string printable_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const Utf8Sequence sequence = read_utf8_sequence(text.substr(i));
    if (byte >= 0x20 && byte != 0x7F && sequence.length > 0) {
      out.append(text.substr(i, sequence.length));
      i += sequence.length;
      continue;
    }
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
    ++i;
  }
  return out;
}

Json decode_reply(const std::string& body) {
  if (body.empty()) throw ReplyError("empty_reply", "The server sent an empty reply");
  if (!decode_utf8(body)) {
    throw ReplyError("invalid_utf8", "The server's reply is not valid UTF-8 text");
  }
  try {
    return parse_bounded_json(body, MAX_REPLY_DEPTH);
  } catch (const JsonTooDeep& e) {
    throw ReplyError("malformed_reply", std::string("The server's reply is ") + e.what());
  } catch (const Json::exception& e) {
    throw ReplyError("invalid_json", std::string("The server's reply is not JSON: ") + e.what());
  }
}

std::string failure_kind(const std::exception& failure) {
  if (const auto* e = dynamic_cast<const NetworkError*>(&failure)) return e->kind();
  if (const auto* e = dynamic_cast<const ReplyError*>(&failure)) return e->kind();
  if (dynamic_cast<const HttpStatusError*>(&failure)) return "http_status";
  if (dynamic_cast<const std::system_error*>(&failure)) return "os_error";
  return "error";
}

std::string failure_detail(const std::exception& failure, std::size_t count) {
  return first_characters(failure.what(), count);
}

void require_object(const Json& reply, std::string_view path) {
  if (!reply.is_object()) {
    throw ReplyError("not_object",
                     "The server's reply to " + std::string(path) + " is not a JSON object");
  }
}

Json Client::_request(std::string_view path, const std::optional<Json>& body,
                      std::optional<std::chrono::seconds> timeout) {
  http::Request request;
  request.url = request_address(config().server, path);
  request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
  if (body) {
    request.body = to_request_body(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.timeout = timeout.value_or(settings_.request_timeout);
  request.deadline = settings_.request_deadline;
  // The body carries the client secret: it goes to the configured origin only.
  request.same_origin_redirects = true;

  try {
    const http::Response response = http::perform(request);
    if (!http::is_success(response.status)) {
      throw HttpStatusError(
          response.status, http::status_message(response) + " (" + request_address("", path) + ")");
    }
    Json reply = decode_reply(response.body);
    const std::string now = utc_now(clock_->wall_now());
    update_config([&](Config& c) { c.last_server_contact_at = now; },
                  config_fields({"last_server_contact_at"}));
    return reply;
  } catch (const Interrupted&) {
    throw;  // the user's choice, not a failure of the server
  } catch (const std::exception& failure) {
    _log_server_error(path, failure);
    throw;
  }
}

void Client::_log_server_error(std::string_view path, const std::exception& failure) const {
  Json fields = Json::object();
  fields["path"] = std::string(path);
  fields["error"] = failure_kind(failure);
  fields["detail"] = failure_detail(failure, 500);
  try {
    _log("server_error", fields);
  } catch (const std::exception&) {
    // An event log that cannot be written must not hide the failure itself.
  }
}

}  // namespace kestrova
