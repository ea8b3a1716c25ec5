// The browser capture's page and its loopback server, driven over plain sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/location/location_capture.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` as it is and returns everything that comes back until the server closes.
std::string round_trip(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) {
      answer += "<no end>";
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A POST with the given headers and a Content-Length that fits the body.
std::string post(const std::string& target, const std::string& headers, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\n" + headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::uint16_t port_of(const std::string& url) {
  // http://127.0.0.1:PORT/
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_TRUE(url.starts_with(prefix) && url.ends_with("/")) << url;
  return static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));
}

class LocationCaptureTest : public ::testing::Test {
 protected:
  LocationCaptureTest() {
    open_store();
    store->update([](Config& c) {
      c.location_mode = "manual";
      c.location_cell = "1.000,2.000";
    });
  }

  // A context with `launcher` and a store over it, in place of those before.
  void open_store() {
    store.reset();
    context = std::make_unique<Context>(Connections{.launcher = launcher});
    store = std::make_unique<ConfigStore>(*context);
  }

  // Starts a capture on another thread and returns the port its page is served on.
  std::uint16_t start_capture(std::chrono::seconds timeout) {
    std::promise<std::string> opened;
    std::future<std::string> address = opened.get_future();
    launcher->on_open([&opened](const std::string& url) { opened.set_value(url); });
    capture = std::async(std::launch::async, [this, timeout] {
      return capture_browser_location(
          *store, *context, [this](const ProgressStep& step) { steps.push_back(step); }, timeout);
    });
    EXPECT_EQ(address.wait_for(10s), std::future_status::ready);
    launcher->on_open({});
    return port_of(address.get());
  }

  test::Sandbox sandbox;
  std::shared_ptr<test::RecordingLauncher> launcher = std::make_shared<test::RecordingLauncher>();
  std::unique_ptr<Context> context;
  std::unique_ptr<ConfigStore> store;
  // The steps the capture reported; read once it has ended.
  std::vector<ProgressStep> steps;
  std::future<std::string> capture;
};

TEST(LocationPageTest, FourLinesOfMarkupInEitherLanguage) {
  const std::string en = location_page("en");
  EXPECT_TRUE(en.starts_with(
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Location permission"
      "</title>\n"
      "<body style=\"font:18px system-ui;max-width:700px;margin:40px\"><h1>Kestrova</h1>\n"
      "<p>The browser will ask for your location. The coordinate is passed only to this local "
      "program and immediately rounded to approximately 10 km.</p>\n"
      "<button onclick=\"go()\">Share location</button><p id=\"s\"></p><script>"))
      << en;
  EXPECT_TRUE(en.ends_with("</script></body></html>\n")) << en;
  EXPECT_EQ(std::count(en.begin(), en.end(), '\n'), 4);
  EXPECT_NE(en.find("\"Location cell saved. You can close this window.\""), std::string::npos);
  EXPECT_NE(en.find("\"Not shared: \""), std::string::npos);
  EXPECT_NE(en.find("timeout:30000"), std::string::npos);
  EXPECT_NE(en.find("enableHighAccuracy:false"), std::string::npos);

  for (const char* language : {"de", "fr", ""}) {
    const std::string de = location_page(language);
    EXPECT_TRUE(
        de.starts_with("<!doctype html><html lang=\"de\"><meta charset=\"utf-8\">"
                       "<title>Standortfreigabe</title>\n"))
        << de;
    EXPECT_NE(de.find("<p>Der Browser fragt nach Ihrem Standort. Die Koordinate wird nur an "
                      "dieses lokale Programm \u00fcbergeben und dort sofort auf ungef\u00e4hr "
                      "10 km gerundet.</p>\n<button onclick=\"go()\">Standort freigeben</button>"),
              std::string::npos)
        << de;
    EXPECT_NE(de.find("\"Standortzelle gespeichert. Dieses Fenster kann geschlossen werden.\""),
              std::string::npos);
    EXPECT_NE(de.find("\"Keine Freigabe: \""), std::string::npos);
  }
}

TEST_F(LocationCaptureTest, HandlerAnswersEachKindOfRequest) {
  const std::uint16_t port = start_capture(60s);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string position = R"({"lat": 52.52, "lon": 13.405})";
  const std::string page = location_page("en");
  const std::string page_answer =
      "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\n\r\n" + page;
  const std::string too_long = R"({"lat": 1, "lon": 2, "pad": ")" + std::string(1500, 'x') + "\"}";

  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // "" when the connection is closed without one
  };
  const Case cases[] = {
      {"GET of any path", "GET /anything HTTP/1.1\r\n" + host + "\r\n", page_answer},
      {"GET of the icon", "GET /favicon.ico HTTP/1.0\r\n\r\n", page_answer},
      {"bare line feeds", "GET / HTTP/1.0\nHost: 127.0.0.1\n\n", page_answer},
      {"GET with a query", "GET /?x=1 HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n", page_answer},
      {"POST with a query", post("/location?x=1", host + origin, position),
       "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"POST elsewhere", post("/elsewhere", host, position),
       "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"PUT", "PUT /location HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.0 501 Not Implemented\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD", "HEAD / HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.0 501 Not Implemented\r\nContent-Length: 0\r\n\r\n"},
      {"empty body", "POST /location HTTP/1.1\r\n" + host + "\r\n", ""},
      {"empty body with a length", post("/location", host, ""), ""},
      {"no lon", post("/location", host, R"({"lat": 52.52})"), ""},
      {"no object", post("/location", host, "[52.52, 13.405]"), ""},
      {"texts, not numbers", post("/location", host, R"({"lat": "52.52", "lon": "13.4"})"), ""},
      {"broken JSON", post("/location", host, R"({"lat": 52.52, "lon": )"), ""},
      {"number beyond the double range", post("/location", host, R"({"lat": 1e999, "lon": 1})"),
       ""},
      {"latitude off the globe", post("/location", host, R"({"lat": 1000, "lon": -1000})"),
       "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"longitude off the globe", post("/location", host, R"({"lat": 0, "lon": 180.001})"),
       "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"nested past the bound",
       post("/location", host, std::string(300, '[') + std::string(300, ']')), ""},
      {"length no number",
       "POST /location HTTP/1.1\r\n" + host + "Content-Length: 2x\r\n\r\n" + position, ""},
      {"negative length",
       "POST /location HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n" + position, ""},
      {"body beyond 1000 bytes is cut", post("/location", host, too_long), ""},
      {"foreign origin", post("/location", host + "Origin: http://evil.example\r\n", position),
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"opaque origin", post("/location", host + "Origin: null\r\n", position),
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"origin with another port",
       post("/location", host + "Origin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n",
            position),
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"foreign host",
       post("/location", "Host: rebound.example:" + std::to_string(port) + "\r\n", position),
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"host without port", post("/location", "Host: 127.0.0.1\r\n", position),
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"no host", post("/location", "", position),
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"two hosts", post("/location", host + "Host: evil.example\r\n", position),
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_trip(port, c.request), c.answer) << c.name;
  }

  // None of these stored a position: the capture still waits, also after its loop has had
  // time to look.
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(capture.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(store->config().location_cell, "1.000,2.000");

  const std::string local = std::to_string(port);
  EXPECT_EQ(round_trip(port, post("/location",
                                  "Host: LOCALHOST:" + local +
                                      "\r\nOrigin: http://localhost:" + local + "\r\n",
                                  R"({"lat": -33.8688, "lon": 151.2093})")),
            "HTTP/1.0 204 No Content\r\n\r\n");
  ASSERT_EQ(capture.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(capture.get(), "-33.866,151.248");
  EXPECT_EQ(store->config().location_mode, "browser");
  EXPECT_EQ(store->config().location_cell, "-33.866,151.248");
  EXPECT_EQ(round_trip(port, "GET / HTTP/1.0\r\n\r\n"), "<no connection>") << "server stopped";
  // The page's address and the time-out went to the listener, once.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].kind, ProgressKind::location_page);
  EXPECT_EQ(steps[0].fields,
            (Json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/"}, {"seconds", 60}}));
}

TEST_F(LocationCaptureTest, PositionWithoutOriginFromTheServersOwnHostIsTaken) {
  const std::uint16_t port = start_capture(60s);
  EXPECT_EQ(round_trip(port, post("/location", "Host: 127.0.0.1:" + std::to_string(port) + "\r\n",
                                  R"({"lat": 52.52, "lon": 13.405})")),
            "HTTP/1.0 204 No Content\r\n\r\n");
  ASSERT_EQ(capture.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(capture.get(), "52.551,13.434");
}

TEST_F(LocationCaptureTest, NoPositionBeforeTheDeadlineChangesNothing) {
  for (const char* language : {"en", "de"}) {
    SCOPED_TRACE(language);
    store->set_language(language);
    const std::string saved = test::slurp(sandbox.config_path());
    launcher = std::make_shared<test::RecordingLauncher>();
    launcher->set_failing(true);  // no browser at all: the wait still runs to its end
    open_store();
    const auto started = std::chrono::steady_clock::now();
    const std::uint16_t port = start_capture(1s);
    // A client that holds a connection open without sending keeps nothing waiting: its
    // thread ends with the capture.
    const int held = connect_to(port);
    ASSERT_GE(held, 0);
    ASSERT_EQ(capture.wait_for(5s), std::future_status::ready);
    try {
      capture.get();
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), std::string(language) == "en"
                                 ? "No location permission was received before the timeout."
                                 : "Keine Standortfreigabe innerhalb der Wartezeit.");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(test::slurp(sandbox.config_path()), saved);
    EXPECT_EQ(launcher->opened().size(), 1u);
    EXPECT_EQ(round_trip(port, "GET / HTTP/1.0\r\n\r\n"), "<no connection>");
    // Its connection was closed without an answer.
    char byte = 0;
    EXPECT_EQ(::recv(held, &byte, 1, MSG_DONTWAIT), 0);
    ::close(held);
  }
}

// Whether the server has closed `fd` (end of stream, nothing sent), waiting at most `wait`.
bool closed_without_answer(int fd, std::chrono::milliseconds wait) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Connections that hold still take every slot and more; the browser's requests still get
// through, each pushing out the connection that has waited longest without a request.
TEST_F(LocationCaptureTest, IdleConnectionsGiveWayToTheBrowsersRequests) {
  const std::uint16_t port = start_capture(60s);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<int> idle;
  for (int i = 0; i < LOCATION_MAX_CONNECTIONS + 4; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_GE(idle.back(), 0);
  }
  // The four beyond the bound push out the four oldest; the newest keep their slots.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(closed_without_answer(idle[i], 5000ms)) << "idle connection " << i;
  }
  EXPECT_FALSE(closed_without_answer(idle.back(), 0ms));

  const auto started = std::chrono::steady_clock::now();
  const std::string page = round_trip(port, "GET / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200 OK\r\n")) << page.substr(0, 100);
  EXPECT_EQ(round_trip(port, post("/location", host, R"({"lat": 52.52, "lon": 13.405})")),
            "HTTP/1.0 204 No Content\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_EQ(capture.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(capture.get(), "52.551,13.434");
  // The end of the capture closes the rest without an answer.
  EXPECT_TRUE(closed_without_answer(idle.back(), 5000ms));
  for (const int fd : idle) ::close(fd);
}

TEST_F(LocationCaptureTest, AStalledConnectionDoesNotHoldTheCapture) {
  const std::uint16_t port = start_capture(60s);
  // A connection that never sends a whole request keeps only its own thread busy.
  const int stalled = connect_to(port);
  ASSERT_GE(stalled, 0);
  ::send(stalled, "POST /location HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
  EXPECT_EQ(round_trip(port, post("/location", "Host: 127.0.0.1:" + std::to_string(port) + "\r\n",
                                  R"({"lat": 0.01, "lon": -0.01})")),
            "HTTP/1.0 204 No Content\r\n\r\n");
  ASSERT_EQ(capture.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(capture.get(), "0.000,0.000");
  ::close(stalled);
}

}  // namespace
}  // namespace kestrova
