/*
 * Turns the raw pieces of an HTTP exchange into a status, a bounded body, a comparable origin and
 * errors of fixed kind and wording. The transfer hands each received piece to take_body, which
 * needs response.status set beforehand, and acts on the step it returns; response.body_size
 * carries the count towards the limit from one call to the next. The time check keeps no state:
 * the caller passes in its clock readings, and the check either returns or throws.
 */
#include "kestrova/core/http_common.hpp"

#include <algorithm>

#include "kestrova/core/errors.hpp"
#include "kestrova/text/ascii.hpp"

namespace kestrova::http {
namespace detail {

void parse_status_line(std::string_view line, int& status, std::string& reason) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  status = 0;
  reason.clear();
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return;
  std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find(' ');
  // Without a second space, substr(0, npos) takes the whole rest, so "HTTP/2 204" gives 204 and an
  // empty reason.
  for (const char c : rest.substr(0, second)) {
    if (c < '0' || c > '9') break;
    status = status * 10 + (c - '0');
  }
  if (second != std::string_view::npos) reason = std::string(rest.substr(second + 1));
}

BodyStep take_body(const Request& request, Response& response, const char* data,
                   std::size_t length) {
  // Only the status of a failure answer counts; its body is not read.
  if (!is_success(response.status)) return BodyStep::stop;
  const auto keep = [&](std::size_t count) {
    if (request.body_sink) {
      request.body_sink(std::string_view(data, count));
    } else {
      response.body.append(data, count);
    }
    // Counted for the sink too, where response.body stays empty; the limit depends on this count.
    response.body_size += count;
  };
  // This unsigned subtraction relies on body_size never passing read_limit, which holds because at
  // most `room` bytes are kept. With a limit of 10 and 8 bytes taken, a piece of 5 leaves room for
  // 2: either those 2 are kept and the body is marked as cut, or the step is over_limit and
  // nothing of the piece is kept. A piece of exactly 2 still returns more.
  const std::size_t room = request.read_limit - response.body_size;
  if (length <= room) {
    keep(length);
    return BodyStep::more;
  }
  if (request.over_limit == OverLimit::fail) return BodyStep::over_limit;
  keep(room);
  response.cut_at_limit = true;
  return BodyStep::stop;
}

void throw_deadline(const Request& request, bool request_sent) {
  throw NetworkError(
      "timeout",
      "The exchange took longer than " + std::to_string(request.deadline.count()) + " seconds",
      request_sent);
}

void throw_silence(const Request& request, bool request_sent) {
  throw NetworkError("timeout",
                     "No data arrived for " + std::to_string(request.timeout.count()) + " seconds",
                     request_sent);
}

void check_time(const Request& request, Clock::time_point started, Clock::time_point last_activity,
                bool waiting, bool request_sent, Clock::time_point now) {
  // The deadline comes first, so it is the one reported when both limits have passed.
  if (now - started >= request.deadline) throw_deadline(request, request_sent);
  if (waiting && now - last_activity >= request.timeout) throw_silence(request, request_sent);
}

void throw_reply_too_large(const Request& request) {
  throw NetworkError("reply_too_large",
                     "The reply is larger than " + std::to_string(request.read_limit) + " bytes");
}

void throw_redirect_refused() {
  throw NetworkError("redirect_refused",
                     "The server redirected the request to another address (another scheme, "
                     "host or port); it was not followed and nothing was sent there");
}

}  // namespace detail

std::string url_origin(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return "";
  const std::string scheme = ascii_lowered(url.substr(0, separator));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information is not part of the origin; the last '@' ends it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // The colons inside a bracketed IPv6 host are no port separator: "[::1]:8080" splits after the
  // bracket.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "";
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "";
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  const std::string written_port =
      port.empty() ? (scheme == "https" ? "443" : "80") : std::string(port);
  return scheme + "://" + ascii_lowered(host) + ":" + written_port;
}

std::string status_message(const Response& response) {
  std::string message = "HTTP Error " + std::to_string(response.status);
  if (!response.reason.empty()) message += ": " + response.reason;
  return message;
}

}  // namespace kestrova::http
