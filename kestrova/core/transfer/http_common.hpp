// What both implementations of the transfer interface share (http_curl.cpp over libcurl on
// Linux and macOS, http_winhttp.cpp over WinHTTP on Windows): the failures with their kinds and
// messages, the body with its read limit, the status line, so that a failure reads and
// classifies the same on every system.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/transfer/http.hpp"

namespace kestrova::http::detail {

// The exchange's timing, on the monotonic clock.
using Clock = std::chrono::steady_clock;

// A status code as an answer gives it: exactly three ASCII digits that make 100 to 599.
// Absent for anything else (more digits, "99999999999", "4294967496", "600", "099"), which
// is a malformed answer on every system.
std::optional<int> read_status_code(std::string_view text);

// The field of a status line that holds the code: after the first blank, up to the next
// blank or the end of the line (line end left out); empty without a blank.
std::string_view status_code_field(std::string_view line);

// Reads "HTTP/1.1 503 Service Unavailable" (line end allowed) into status and reason, the
// code by read_status_code from status_code_field. Returns false, with status 0 and no
// reason, when the line has no valid code.
bool parse_status_line(std::string_view line, int& status, std::string& reason);

// The answer's status line holds no valid status code (`code` is what stood in its place):
// a malformed answer, which arrived after the request was sent.
[[noreturn]] void throw_malformed_status(std::string_view code);

// A line of the answer's head (its status line or a header) is longer than the back end
// reads (libcurl: 100 KiB, WinHTTP: 64 KiB): a malformed answer, which arrived after the
// request was sent.
[[noreturn]] void throw_head_too_long();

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
