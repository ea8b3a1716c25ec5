// What both implementations of the transfer interface share (http.cpp over libcurl on Linux
// and macOS, http_winhttp.cpp over WinHTTP on Windows): the failures with their kinds and
// messages, the body with its read limit, the status line, so that a failure reads and
// classifies the same on every system.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "kestrova/core/http.hpp"

namespace kestrova::http::detail {

// The exchange's timing, on the monotonic clock.
using Clock = std::chrono::steady_clock;

// Reads "HTTP/1.1 503 Service Unavailable" (line end allowed) into status and reason; the
// status stays 0 when the line has no number.
void parse_status_line(std::string_view line, int& status, std::string& reason);

// What take_body asks of the transfer.
enum class BodyStep {
  more,        // read on
  stop,        // end reading, the answer is complete as it is (a failure status, or cut at the
               // limit with OverLimit::keep_first)
  over_limit,  // fail with reply_too_large (OverLimit::fail)
};
// Takes `length` bytes of the answer's body into the sink or the response, within the read
// limit. The body of a failure answer is not read.
BodyStep take_body(const Request& request, Response& response, const char* data,
                   std::size_t length);

// The exchange as a whole took longer than the request's deadline.
[[noreturn]] void throw_deadline(const Request& request, bool request_sent);
// Nothing moved for the request's time-out while waiting for data.
[[noreturn]] void throw_silence(const Request& request, bool request_sent);
// The checks of both, at `now`: `waiting` once the first request has gone out.
void check_time(const Request& request, Clock::time_point started, Clock::time_point last_activity,
                bool waiting, bool request_sent, Clock::time_point now);
[[noreturn]] void throw_reply_too_large(const Request& request);
[[noreturn]] void throw_redirect_refused();

}  // namespace kestrova::http::detail
