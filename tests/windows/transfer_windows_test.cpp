// The WinHTTP transfer, run under Wine by scripts/test_windows.sh, against servers of its own
// on 127.0.0.1: an exchange and a POST body, a request to stop that ends a transfer in flight
// at once, the time-out of a silent server, the readable message of every failure, and the
// state handed to WinHTTP given back once WinHTTP is done with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/core/transfer/http_winhttp.hpp"
#include "kestrova/core/transfer/http_winhttp_internal.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/thread_annotations.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts connections on 127.0.0.1, reads each request's head (and as much of a body as has
// come) and sends `answer` (nothing at all when it is empty). An answer with "Connection:
// close" is followed by the end of the connection; otherwise the connection stays open and
// silent until the server is destroyed.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer)
      : answer_(std::move(answer)), thread_([this] { serve(); }) {}
  ~ScriptedServer() {
    done_ = true;
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  std::vector<std::string> requests() const {
    const MutexLock lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    std::vector<platform::TcpConnection> held;
    while (!done_) {
      platform::TcpConnection connection = listener_.accept(100ms);
      if (!connection) continue;
      std::string request;
      char buffer[4096];
      try {
        while (request.find("\r\n\r\n") == std::string::npos || connection.wait_for_data(200ms)) {
          const std::size_t n = connection.receive(buffer, sizeof buffer, 5s);
          if (n == 0) break;
          request.append(buffer, n);
        }
        if (!answer_.empty()) connection.send_all(answer_);
      } catch (const std::exception&) {
      }
      {
        const MutexLock lock(mutex_);
        requests_.push_back(request);
      }
      if (answer_.find("\r\nConnection: close\r\n") == std::string::npos) {
        held.push_back(std::move(connection));
      }
    }
  }

  std::string answer_;
  platform::LoopbackListener listener_;
  std::atomic<bool> done_{false};
  mutable Mutex mutex_;
  std::vector<std::string> requests_ KESTROVA_GUARDED_BY(mutex_);
  std::thread thread_;
};

http::Request request_to(const std::string& url, std::chrono::seconds timeout = 20s) {
  http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = timeout;
  return request;
}

// Waits (at most 10 seconds) until WinHTTP has given back the state of every exchange.
bool exchanges_given_back() {
  for (int i = 0; i < 200 && http::winhttp::open_exchanges() != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return http::winhttp::open_exchanges() == 0;
}

TEST(WindowsTransfer, AnExchangeAndAPostBody) {
  ScriptedServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"a\": true}");
  const http::Response got = http::perform(request_to(server.url("/api/v1/status")));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.reason, "OK");
  EXPECT_EQ(got.body, "{\"a\": true}");

  http::Request post = request_to(server.url("/api/v1/register"));
  post.body = R"({"installation_id": "x"})";
  EXPECT_EQ(http::perform(post).body, "{\"a\": true}");
  const std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("GET /api/v1/status HTTP/1.1\r\n", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1].rfind("POST /api/v1/register HTTP/1.1\r\n", 0), 0u) << seen[1];
  EXPECT_NE(seen[1].find("\r\n\r\n{\"installation_id\": \"x\"}"), std::string::npos) << seen[1];
  EXPECT_TRUE(exchanges_given_back());
}

// Ctrl+C and the tray's Quit set the stop wake-up: a transfer waiting for the answer's head or
// for the rest of its body ends at once with Interrupted, long before the request's time-out
// of 20 seconds, whether or not WinHTTP has finished with the request by then.
TEST(WindowsTransfer, AStopEndsATransferInFlightAtOnce) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"waiting for the answer's head", ""},
      {"waiting for the rest of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer);
    std::atomic<Clock::time_point::rep> stopped_at{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(500ms);
      stopped_at = Clock::now().time_since_epoch().count();
      request_quit();
    });
    EXPECT_THROW(http::perform(request_to(server.url())), Interrupted);
    const Clock::duration after_stop =
        Clock::now() - Clock::time_point(Clock::duration(stopped_at.load()));
    stopper.join();
    reset_interrupt_for_tests();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(after_stop).count();
    std::printf("transfer ended %lld ms after the stop (%s)\n", static_cast<long long>(ms), c.name);
    EXPECT_LT(after_stop, 5s);
  }
  // The servers have closed their connections: WinHTTP finishes with the requests.
  EXPECT_TRUE(exchanges_given_back());
}

TEST(WindowsTransfer, ASilentServerEndsTheTransferAfterTheTimeOut) {
  ScriptedServer server("");
  const Clock::time_point started = Clock::now();
  try {
    http::perform(request_to(server.url(), 1s));
    ADD_FAILURE() << "an answer came";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), FailureKind::timeout);
    EXPECT_STREQ(e.what(), "No data arrived for 1 seconds");
    EXPECT_TRUE(e.request_sent());
  }
  EXPECT_LT(Clock::now() - started, 5s);
}

// Every WinHTTP failure that has a kind reads as English words, the system's or our own,
// followed by its code; a failed certificate check names what the check found.
TEST(WindowsTransfer, FailuresReadAsEnglishWithTheirCode) {
  const auto readable = [](const std::string& text, unsigned long code) {
    const std::string suffix = " error " + std::to_string(code) + ")";
    if (text.size() < suffix.size() + 12 || !text.ends_with(suffix)) return false;
    if (text.front() < 'A' || text.front() > 'Z') return false;
    for (const char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  for (const http::winhttp::Failure& failure : http::winhttp::failures()) {
    const std::string text = http::winhttp::failure_text(failure.code);
    EXPECT_TRUE(readable(text, failure.code)) << text;
    EXPECT_EQ(http::winhttp::failure_kind(failure.code), failure.kind);
  }
  EXPECT_EQ(http::winhttp::failure_kind(12999), FailureKind::transfer);
  EXPECT_TRUE(readable(http::winhttp::failure_text(12999), 12999));

  // ERROR_WINHTTP_SECURE_FAILURE with WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA and _CN_INVALID.
  const std::string certificate = http::winhttp::failure_text(12175, 0x08 | 0x10);
  EXPECT_EQ(certificate,
            "The server's certificate was issued by an authority that this computer does not "
            "trust; The server's certificate was issued for another host name (WinHTTP error "
            "12175)");

  // A refused connection, through the transfer.
  std::string closed_url;
  {
    platform::LoopbackListener listener;
    closed_url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  }
  try {
    http::perform(request_to(closed_url));
    ADD_FAILURE() << "connected";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), FailureKind::connection);
    EXPECT_FALSE(e.request_sent());
    const std::string text = e.what();
    EXPECT_NE(text.rfind("WinHTTP error", 0), 0u) << "not only its number: " << text;
    EXPECT_GT(text.size(), 30u) << text;
  }
  EXPECT_TRUE(exchanges_given_back());
}

}  // namespace
}  // namespace kestrova
