#include "kestrova/core/transfer/http_common.hpp"

#include <algorithm>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova::http {
namespace detail {

std::optional<int> read_status_code(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  int code = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  if (code < 100 || code > 599) return std::nullopt;
  return code;
}

namespace {

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view status_code_field(std::string_view line) {
  line = without_line_end(line);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = line.substr(first + 1);
  return rest.substr(0, rest.find(' '));
}

bool parse_status_line(std::string_view line, int& status, std::string& reason) {
  line = without_line_end(line);
  status = 0;
  reason.clear();
  const std::string_view field = status_code_field(line);
  const std::optional<int> code = read_status_code(field);
  if (!code) return false;
  status = *code;
  // The reason phrase follows the code after one blank, when there is one.
  const std::size_t end = static_cast<std::size_t>(field.data() - line.data()) + field.size();
  if (end < line.size()) reason = std::string(line.substr(end + 1));
  return true;
}

void throw_malformed_status(std::string_view code) {
  // Shown in part and as printable ASCII: the field can be as long as the whole line.
  static constexpr std::size_t kShown = 32;
  std::string shown;
  for (const char c : code.substr(0, kShown)) shown += c >= 0x20 && c < 0x7F ? c : '?';
  if (code.size() > kShown) shown += "...";
  throw NetworkError(FailureKind::malformed_reply,
                     "The server's answer has no valid status code (\"" + shown +
                         "\" where three digits from 100 to 599 belong)",
                     true);
}

void throw_head_too_long() {
  throw NetworkError(FailureKind::malformed_reply,
                     "The server's answer has a status line or header too long to be read", true);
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
    response.body_size += count;
  };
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
      FailureKind::timeout,
      "The exchange took longer than " + std::to_string(request.deadline.count()) + " seconds",
      request_sent);
}

void throw_silence(const Request& request, bool request_sent) {
  throw NetworkError(FailureKind::timeout,
                     "No data arrived for " + std::to_string(request.timeout.count()) + " seconds",
                     request_sent);
}

void check_time(const Request& request, Clock::time_point started, Clock::time_point last_activity,
                bool waiting, bool request_sent, Clock::time_point now) {
  if (now - started >= request.deadline) throw_deadline(request, request_sent);
  if (waiting && now - last_activity >= request.timeout) throw_silence(request, request_sent);
}

void throw_reply_too_large(const Request& request) {
  throw NetworkError(FailureKind::reply_too_large,
                     "The reply is larger than " + std::to_string(request.read_limit) + " bytes");
}

void throw_redirect_refused() {
  throw NetworkError(FailureKind::redirect_refused,
                     "The server redirected the request to another address (another scheme, "
                     "host or port); it was not followed and nothing was sent there");
}

}  // namespace detail

std::string status_message(const Response& response) {
  std::string message = "HTTP Error " + std::to_string(response.status);
  // The reason phrase is the server's text: shown as printable text and cut, so that the
  // message (with the path that callers add) stays whole within SHOWN_TEXT_LIMIT.
  if (!response.reason.empty())
    message += ": " + printable_text(response.reason, REASON_SHOWN_LIMIT);
  return message;
}

}  // namespace kestrova::http
