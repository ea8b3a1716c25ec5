#include "kestrova/core/location/location_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <list>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/location/location.hpp"
#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/page_writer.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// The longest header block taken; longer requests are dropped.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// How long one request may take to arrive, in all and per wait.
constexpr auto kRequestTime = 30s;
constexpr auto kReadWait = 10s;
// Waits for data are cut into slices of this length, so that a connection sees within one
// slice that the capture has ended.
constexpr auto kStopCheck = 100ms;

struct PageTexts {
  const char* title;
  const char* explanation;
  const char* button;
  const char* done;
  const char* refused;
};

constexpr i18n::Bilingual<PageTexts> kTexts{
    {"Location permission",
     "The browser will ask for your location. The coordinate is passed only to this local "
     "program and immediately rounded to approximately 10 km.",
     "Share location", "Location cell saved. You can close this window.", "Not shared: "},
    {"Standortfreigabe",
     "Der Browser fragt nach Ihrem Standort. Die Koordinate wird nur an dieses lokale "
     "Programm \u00fcbergeben und dort sofort auf ungef\u00e4hr 10 km gerundet.",
     "Standort freigeben", "Standortzelle gespeichert. Dieses Fenster kann geschlossen werden.",
     "Keine Freigabe: "},
};

constexpr i18n::Bilingual kTimeoutText{"No location permission was received before the timeout.",
                                       "Keine Standortfreigabe innerhalb der Wartezeit."};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The only value of header `name`, or nothing when it is missing; repeated headers (which
// no browser sends for these names) count as a failure, reported through `repeated`.
std::optional<std::string> single_header(const HttpRequest& request, const std::string& name,
                                         bool& repeated) {
  const auto [first, last] = request.headers.equal_range(name);
  if (first == last) return std::nullopt;
  if (std::next(first) != last) repeated = true;
  return first->second;
}

// How many body bytes to read: Content-Length cut to the limit, missing or negative as 0;
// nothing when the value is no whole number.
std::optional<std::size_t> body_length(const std::optional<std::string>& header) {
  if (!header) return 0;
  std::string_view text = trim(*header);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(c - '0'),
                                  LOCATION_BODY_LIMIT + 1);
  }
  if (negative) return 0;
  return std::min(value, LOCATION_BODY_LIMIT);
}

bool from_this_server(const HttpRequest& request, std::uint16_t port) {
  bool repeated = false;
  const std::optional<std::string> host = single_header(request, "host", repeated);
  const std::optional<std::string> origin = single_header(request, "origin", repeated);
  if (repeated || !host) return false;
  const std::string suffix = ":" + std::to_string(port);
  const std::string name = ascii_lowered(trim(*host));
  if (name != "127.0.0.1" + suffix && name != "localhost" + suffix) return false;
  if (origin) {
    const std::string value = ascii_lowered(trim(*origin));
    if (value != "http://127.0.0.1" + suffix && value != "http://localhost" + suffix) {
      return false;
    }
  }
  return true;
}

std::string status_only(const char* status) {
  return std::string("HTTP/1.0 ") + status + "\r\nContent-Length: 0\r\n\r\n";
}

// The bytes of one request as they arrive: the header block ends at `header_end`, and the
// body (or its first part) begins `separator` bytes after it.
struct RequestBytes {
  std::string data;
  std::size_t header_end = 0;
  std::size_t separator = 0;
};

// The time left of a request that must be complete by `deadline`, for one wait.
std::chrono::milliseconds wait_before(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::clamp<std::chrono::milliseconds>(left, 0ms, kReadWait);
}

// Where a connection's reads stand: the request's deadline and the capture's stop request.
struct ReadLimits {
  std::chrono::steady_clock::time_point deadline;
  platform::StopToken stop;
};

// Reads what has arrived, at most `size` bytes, waiting as one receive with the wait
// before the deadline would; 0 at the end of the stream. The wait goes in slices of
// kStopCheck and fails as soon as the capture asks its connections to stop. Throws
// std::system_error when it ends without data or on a failure of the connection.
std::size_t receive(platform::TcpConnection& connection, char* buffer, std::size_t size,
                    const ReadLimits& limits) {
  const auto wait_end = std::chrono::steady_clock::now() + wait_before(limits.deadline);
  for (;;) {
    if (limits.stop.stop_requested()) {
      throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                              "the capture has ended");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        wait_end - std::chrono::steady_clock::now());
    const auto slice = std::clamp<std::chrono::milliseconds>(left, 0ms, kStopCheck);
    if (connection.wait_for_data(slice)) {
      return connection.receive(buffer, size, std::max<std::chrono::milliseconds>(left, 0ms));
    }
    if (std::chrono::steady_clock::now() >= wait_end) {
      throw std::system_error(std::make_error_code(std::errc::timed_out),
                              "no data on the connection");
    }
  }
}

// Reads until the header block is complete (it ends at the first empty line, CR LF or bare
// LF). Nothing when it grows beyond the limit or the peer ends first.
std::optional<RequestBytes> read_head(platform::TcpConnection& connection,
                                      const ReadLimits& limits) {
  RequestBytes bytes;
  char buffer[4096];
  for (;;) {
    if (bytes.data.size() > kHeaderLimit) return std::nullopt;
    const std::size_t n = receive(connection, buffer, sizeof buffer, limits);
    if (n == 0) return std::nullopt;
    bytes.data.append(buffer, n);
    const std::size_t crlf = bytes.data.find("\r\n\r\n");
    const std::size_t lf = bytes.data.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      bytes.header_end = crlf;
      bytes.separator = 4;
      return bytes;
    }
    if (lf != std::string::npos) {
      bytes.header_end = lf;
      bytes.separator = 2;
      return bytes;
    }
  }
}

// The request line and the headers of `head`; nothing when they are malformed.
std::optional<HttpRequest> parse_head(std::string_view head) {
  HttpRequest request;
  const auto next_line = [&head] {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const std::string_view request_line = next_line();
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      request_line.find(' ', second_space + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  if (request.method.empty() || request.target.empty()) return std::nullopt;
  while (!head.empty()) {
    const std::string_view line = next_line();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    request.headers.emplace(ascii_lowered(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

// Reads on until `body` (what came with the head) holds `length` bytes or the peer ends
// its side, then cuts it to `length`.
void read_body(platform::TcpConnection& connection, const ReadLimits& limits, std::size_t length,
               std::string& body) {
  char buffer[4096];
  while (body.size() < length) {
    const std::size_t n = receive(connection, buffer, sizeof buffer, limits);
    if (n == 0) break;
    body.append(buffer, n);
  }
  body.resize(std::min(body.size(), length));
}

// Reads the request line, the headers and up to the limit of the body. Nothing when the
// request is malformed, too long, or does not arrive in time. Throws std::system_error when
// `stop` is requested while it waits.
std::optional<HttpRequest> read_request(platform::TcpConnection& connection,
                                        const platform::StopToken& stop) {
  const ReadLimits limits{std::chrono::steady_clock::now() + kRequestTime, stop};
  std::optional<RequestBytes> bytes = read_head(connection, limits);
  if (!bytes) return std::nullopt;
  std::optional<HttpRequest> request =
      parse_head(std::string_view(bytes->data.data(), bytes->header_end));
  if (!request) return std::nullopt;

  // The body is read for every request, so that no unread data makes the close reset the
  // connection before the peer has read the answer. A broken length fails only a position.
  request->body = bytes->data.substr(bytes->header_end + bytes->separator);
  bool repeated = false;
  std::optional<std::size_t> length =
      body_length(single_header(*request, "content-length", repeated));
  if (!length || repeated) {
    if (request->method == "POST" && request->target == "/location") return std::nullopt;
    length = 0;
  }
  read_body(connection, limits, *length, request->body);
  return request;
}

}  // namespace

std::string location_page(const std::string& language) {
  const std::string code = i18n::page_language(language);
  const PageTexts& t = kTexts.pick(language);
  const std::string done = to_jsonl(Json(t.done));
  const std::string refused = to_jsonl(Json(t.refused));
  const std::string script =
      "function go(){var s=document.getElementById(\"s\");"
      "navigator.geolocation.getCurrentPosition(function(p){"
      "fetch(\"/location\",{method:\"POST\",headers:{\"Content-Type\":\"application/json\"},"
      "body:JSON.stringify({lat:p.coords.latitude,lon:p.coords.longitude})})"
      ".then(function(){s.textContent=" +
      done +
      ";},function(){});"
      "},function(e){s.textContent=" +
      refused + "+e.message;},{enableHighAccuracy:false,timeout:30000});}";
  // A page of four lines, each ending in a line feed, and no head of its own: the browser
  // takes it as it is.
  PageWriter page("\n");
  page.line(0, PAGE_DOCTYPE);
  page.add(html_start(code));
  page.add(PAGE_CHARSET);
  page.add(title_element(t.title));
  page.line(0, "<body style=\"font:18px system-ui;max-width:700px;margin:40px\"><h1>Kestrova</h1>");
  page.line(0, std::string("<p>") + t.explanation + "</p>");
  page.line(0, std::string("<button onclick=\"go()\">") + t.button +
                   "</button><p id=\"s\"></p><script>" + script + "</script></body></html>");
  return std::move(page).finish(true);
}

std::string location_timeout_text(const std::string& language) {
  return kTimeoutText.pick(language);
}

std::optional<std::string> location_response(const HttpRequest& request, const std::string& page,
                                             std::uint16_t port, PositionSlot& slot) {
  if (request.method == "GET") {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n" + page;
  }
  if (request.method != "POST") return status_only("501 Not Implemented");
  if (!from_this_server(request, port)) return status_only("403 Forbidden");
  if (request.target != "/location") return status_only("404 Not Found");

  const Json body = parse_bounded_json_or_discarded(request.body);
  if (!body.is_object()) return std::nullopt;  // also a body that does not parse
  const auto lat = body.find("lat");
  const auto lon = body.find("lon");
  // Texts, truth values and numbers beyond the double range are refused like a broken body.
  if (lat == body.end() || lon == body.end() || !lat->is_number() || !lon->is_number()) {
    return std::nullopt;
  }
  const Position position{lat->get<double>(), lon->get<double>()};
  // A place off the globe (or no number at all) is refused; the capture goes on waiting.
  if (!valid_coordinates(position.latitude, position.longitude)) {
    return status_only("400 Bad Request");
  }
  slot.store(position);
  return std::string("HTTP/1.0 204 No Content\r\n\r\n");
}

void serve_location_connection(platform::TcpConnection connection, const std::string& page,
                               std::uint16_t port, PositionSlot& slot,
                               const platform::StopToken& stop, std::atomic<bool>* arrived) {
  try {
    const std::optional<HttpRequest> request = read_request(connection, stop);
    if (!request) return;
    if (arrived != nullptr) *arrived = true;
    if (const auto response = location_response(*request, page, port, slot)) {
      connection.send_all(*response);
    }
  } catch (const std::exception&) {
    // A peer that stalls or goes away ends only its own connection; so does the end of the
    // capture.
  }
}

namespace {

// The threads that serve the page's connections, owned by one capture. Finished threads are
// joined as new connections come in; when the capture ends, every thread is asked to stop
// and joined. A thread waiting for data sees the request within kStopCheck; one that is
// sending never waits, as its answer (a few KiB at most) fits the fresh connection's send
// buffer.
class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { stop_and_join(); }

  // Joins the threads that have finished; returns how many still run.
  std::size_t reap() {
    entries_.remove_if([](const Entry& entry) { return entry.done.load(); });
    return entries_.size();
  }

  // Makes room for one more connection: the one that has waited longest without a whole
  // request is asked to stop and joined (within kStopCheck), and its connection closed
  // without an answer. So connections that hold still cannot keep the browser out: each new
  // one pushes out the oldest of them, and the browser's requests, sent as soon as it
  // connects, are whole long before they are the oldest. False when every connection has
  // its request and is being answered.
  bool push_out_oldest_waiting() {
    const auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& entry) {
      return !entry.arrived.load() && !entry.done.load();
    });
    if (oldest == entries_.end()) return false;
    oldest->thread.request_stop();
    entries_.erase(oldest);  // its thread joins as it goes
    return true;
  }

  // Serves `connection` on a thread of its own. `page` and `slot` must outlive this object.
  // Throws std::system_error when no thread can be started; the connection is closed then.
  void start(platform::TcpConnection connection, const std::string& page, std::uint16_t port,
             PositionSlot& slot) {
    Entry& entry = entries_.emplace_back();
    try {
      entry.thread = platform::StoppableThread(
          [connection = std::move(connection), &page, port, &slot, &done = entry.done,
           &arrived = entry.arrived](const platform::StopToken& stop) mutable {
            serve_location_connection(std::move(connection), page, port, slot, stop, &arrived);
            done = true;
          });
    } catch (...) {
      entries_.pop_back();
      throw;
    }
  }

  // Asks every thread to stop, then joins them all.
  void stop_and_join() {
    for (Entry& entry : entries_) entry.thread.request_stop();
    entries_.clear();  // each thread joins as it goes
  }

 private:
  struct Entry {
    std::atomic<bool> done{false};
    std::atomic<bool> arrived{false};  // its whole request has been read
    platform::StoppableThread thread;
  };
  // In the order the connections came; a list, so that the flags stay where their thread
  // sees them.
  std::list<Entry> entries_;
};

}  // namespace

std::string capture_browser_location(ConfigStore& store, const Context& context,
                                     const ProgressListener& progress,
                                     std::chrono::seconds timeout) {
  const std::string lang = store.language();
  const std::string page = location_page(lang);
  PositionSlot slot;
  // Declared after what its threads use, so that they are joined, also when this call
  // throws, before that goes.
  ConnectionThreads connections;

  platform::LoopbackListener listener;  // a failure here comes before the browser opens
  const std::uint16_t port = listener.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  try {
    context.launcher().open(url);
  } catch (const std::exception&) {
    // Whether a browser opens is not known; without one the wait runs to its deadline.
  }
  report_progress(progress, ProgressKind::location_page,
                  Json{{"url", url}, {"seconds", timeout.count()}});

  const Clock& clock = context.clock();
  const double deadline = clock.wall_seconds() + static_cast<double>(timeout.count());
  while (!slot.get()) {
    throw_if_interrupted();
    const double left = deadline - clock.wall_seconds();
    if (left <= 0) break;
    const auto wait = std::min<std::chrono::milliseconds>(
        1s, std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(left * 1000))));
    platform::TcpConnection connection = listener.accept(wait);
    if (!connection) continue;
    if (connections.reap() >= LOCATION_MAX_CONNECTIONS && !connections.push_out_oldest_waiting()) {
      continue;  // every slot is answering: this one is closed at once
    }
    try {
      connections.start(std::move(connection), page, port, slot);
    } catch (const std::system_error&) {
      // No thread to be had: this connection is dropped, the wait goes on.
    }
  }
  listener.close();
  connections.stop_and_join();

  const std::optional<Position> position = slot.get();
  if (!position) throw Error(location_timeout_text(lang));
  set_location(store, "browser", position->latitude, position->longitude);
  return store.config().location_cell.value_or("");
}

}  // namespace kestrova
