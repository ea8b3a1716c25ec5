// HTTP and HTTPS transfers for the request layer, the update check and the probe, with one
// of two back ends: libcurl on Linux and macOS (http_curl.cpp), WinHTTP on Windows
// (http_winhttp.cpp). The library stays behind this interface: no header of it reaches the
// rest of the code. What the two share (reading the status line, the body within its read
// limit, the time checks, the failures of their own) is in http_common, so that an answer
// reads and a failure classifies the same on every system.
//
// Every transfer speaks HTTP/1.1 and verifies the server's certificate and host name: with
// libcurl against the system's trusted authorities, or against the file and folder named by
// SSL_CERT_FILE and SSL_CERT_DIR when they are set (for users behind a TLS-inspecting proxy);
// with WinHTTP against the Windows certificate store, where a company installs the authority
// of such a proxy. libcurl takes proxies from http_proxy, https_proxy and no_proxy itself;
// WinHTTP uses the system's settings (the user's Internet settings, automatic configuration,
// else netsh winhttp). Redirects are followed by the back end up to a bound, over http and
// https only, and on request within the origin only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::http {

// Each program holds one GlobalInit in main. libcurl is not linked: the first transfer loads
// it (platform::http_library_path: libcurl.so.4 on Linux) and sets it up, so that commands
// that make no transfer never map it; when the GlobalInit ends, the library is torn down if a
// transfer set it up. WinHTTP is part of Windows and linked: the first transfer opens the
// process's session, which stays open until the process ends, and GlobalInit does nothing.
class GlobalInit {
 public:
  GlobalInit() = default;
  ~GlobalInit();
  GlobalInit(const GlobalInit&) = delete;
  GlobalInit& operator=(const GlobalInit&) = delete;
};

// What to do with a success body longer than the read limit.
enum class OverLimit {
  fail,        // the transfer fails with the kind reply_too_large
  keep_first,  // the first `read_limit` bytes are the body; the rest is not read
};

struct Request {
  std::string url;
  // The request's own headers as name and value. Neither back end sends an Accept, a
  // User-Agent or an Expect header of its own (libcurl's defaults are removed, WinHTTP is
  // given no agent and no accept types); beside these goes what HTTP/1.1 itself needs, such as
  // Host, and Content-Length with a body.
  std::vector<std::pair<std::string, std::string>> headers;
  // With a body the request is a POST, without one a GET.
  std::optional<std::string> body;
  // Applies to connecting (TLS handshake included) and to each wait for data once the
  // request has gone out: a transfer in which nothing moves for this long fails with the kind
  // timeout. libcurl counts name resolution in connecting; WinHTTP leaves it to the deadline
  // and bounds sending the request by this as well.
  std::chrono::seconds timeout{20};
  // Applies to the exchange as a whole, redirects included.
  std::chrono::seconds deadline{180};
  std::size_t read_limit = 16 * 1024 * 1024;
  OverLimit over_limit = OverLimit::fail;
  long max_redirects = 10;
  // When true, a redirect is followed only to the same scheme, host and port; one that
  // leads elsewhere (https to http included) fails with the kind redirect_refused before
  // anything is sent there.
  bool same_origin_redirects = false;
  // When set, the body of a success answer is handed over piece by piece as it arrives and
  // not kept in Response::body (Response::body_size still counts it).
  std::function<void(std::string_view)> body_sink;
  // When true, a redirect that cannot be followed (too many of them, or to an address that
  // is not http or https) ends the transfer with that redirect's answer instead of failing.
  bool redirect_failure_is_answer = false;
};

struct Response {
  int status = 0;      // of the final answer
  std::string reason;  // the reason phrase of its status line, possibly empty
  // The body of a success answer (200 to 299). Of other answers the body is not kept: reading
  // ends with its first piece, or before it.
  std::string body;
  std::size_t body_size = 0;  // bytes of the body read, also when they went to a sink
  bool cut_at_limit = false;  // the body was longer than the read limit (OverLimit::keep_first)
  // The exchange's total time as the back end measures it: libcurl's own total time; with
  // WinHTTP, the time from the first request on, on the monotonic clock.
  double library_seconds = 0;
};

// Carries out `request`. Every answer that arrives is returned, whatever its status.
// Throws NetworkError when no complete answer arrives, with the kind both back ends map
// their library's failures to (connection, name_resolution, tls, timeout,
// too_many_redirects, redirect_refused, incomplete_reply, malformed_reply, reply_too_large,
// invalid_address, and transfer for any other), and Interrupted (at once, the transfer
// dropped) when an interrupt is requested while it runs. Throws Error, with a message naming
// the library, when the library cannot be used (libcurl cannot be loaded, lacks a function
// or cannot be set up; WinHTTP opens no session): no transfer takes place then.
Response perform(const Request& request);

// True for the statuses 200 to 299.
inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The most characters that a failure's message shows of a reason phrase.
inline constexpr std::size_t REASON_SHOWN_LIMIT = 300;

// "HTTP Error 503: Service Unavailable" (without the reason phrase when there is none). The
// reason phrase is shown by printable_text (utf8.hpp) within REASON_SHOWN_LIMIT: its control
// characters and bytes that are no UTF-8 as \xNN escapes, a longer one cut with "...".
std::string status_message(const Response& response);

}  // namespace kestrova::http
