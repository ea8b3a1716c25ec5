// Capture of the browser's position through a page on the loopback interface: the page, the
// request handler of its small HTTP server, the slot that hands a received position to the
// waiting thread, and capture_browser_location, which runs them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kestrova/core/base/progress.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/stop_thread.hpp"
#include "kestrova/platform/thread_annotations.hpp"

namespace kestrova {

// Only this many bytes of a request body are read.
inline constexpr std::size_t LOCATION_BODY_LIMIT = 1000;

// Connections served at once. When all are taken, a new one pushes out the connection that
// has waited longest without sending a whole request (closed without an answer); only when
// every one has its request and is being answered is the new one closed at once. A browser
// needs two (the page, the position) and sends each request as soon as it connects, so
// connections that hold still cannot keep it out. Each connection also ends after 10 idle
// seconds and 30 seconds in all, and all of them end when the capture does.
inline constexpr int LOCATION_MAX_CONNECTIONS = 16;

// The location page in "en" (English) or any other language (German): four lines of markup
// with a script that asks the browser's geolocation once and sends {"lat", "lon"} as a
// POST to /location on the same origin.
std::string location_page(const std::string& language);

// The failure when no position arrived before the deadline.
std::string location_timeout_text(const std::string& language);

struct Position {
  double latitude;
  double longitude;
};

// Where connection threads leave a received position for the waiting loop. Both values are
// written and read together under one lock; the last position stored wins.
class PositionSlot {
 public:
  void store(Position position) {
    const MutexLock lock(mutex_);
    position_ = position;
  }
  std::optional<Position> get() const {
    const MutexLock lock(mutex_);
    return position_;
  }

 private:
  mutable Mutex mutex_;
  std::optional<Position> position_ KESTROVA_GUARDED_BY(mutex_);
};

// One request as read from a connection: header names in lower case.
struct HttpRequest {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;
  std::string body;  // what arrived after the header block, at most the body limit
};

// The answer to `request` on the server at 127.0.0.1:`port`, in HTTP/1.0, or nothing when
// the request fails and its connection is closed without an answer:
//   GET, any path: 200 with the page.
//   POST /location (exactly): the body (Content-Length bytes, at most 1000; missing or
//     negative counts as 0; not a whole number fails) must be a JSON object with finite
//     numbers `lat` and `lon`; the pair goes into `slot` and the answer is 204. A body
//     that does not parse, is no object, or lacks either number fails the request.
//   POST elsewhere: 404. Any other method: 501.
// A POST whose Host is not 127.0.0.1:port or localhost:port, or whose Origin is another
// origin than those two, is refused with 403 and stores nothing: only the page this server
// gave out can set the position, no other site open in the browser and no name that was
// rebound to 127.0.0.1.
std::optional<std::string> location_response(const HttpRequest& request, const std::string& page,
                                             std::uint16_t port, PositionSlot& slot);

// The Handler: reads one request from `connection` (waits limited, the body cut at the
// limit), answers it as location_response says and closes the connection. A request to
// `stop` ends a wait for the request within 100 ms, and the connection without an answer.
// `arrived`, when given, is set once the whole request has been read. Never throws.
void serve_location_connection(platform::TcpConnection connection, const std::string& page,
                               std::uint16_t port, PositionSlot& slot,
                               const platform::StopToken& stop = {},
                               std::atomic<bool>* arrived = nullptr);

// Asks the browser for its position: serves the location page on 127.0.0.1 at a port the
// system picks, opens it in the default browser through the context's launcher, reports the
// step "location_page" (with "url" and "seconds") to `progress` and waits until a position
// arrives or `timeout` has passed on the context's clock (Ctrl+C ends the wait with
// Interrupted). A position is stored with set_location(store, "browser", ...); returns the
// stored cell ("" when none). Throws Error with the localised time-out text when no
// position came (nothing changes), std::system_error when the server cannot start.
std::string capture_browser_location(ConfigStore& store, const Context& context,
                                     const ProgressListener& progress,
                                     std::chrono::seconds timeout = std::chrono::seconds(180));

}  // namespace kestrova
