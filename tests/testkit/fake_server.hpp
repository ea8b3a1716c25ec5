// Fake coordination servers for tests, bound to 127.0.0.1 on a port the system picks.
//
// FakeServer answers HTTP or HTTPS requests from a table of replies per path (404 for
// unknown paths) and records every request. SilentServer accepts connections, optionally
// sends a fixed beginning of an answer, and then says nothing more until it is destroyed:
// for handshakes that never complete and replies that stall.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/platform/thread_annotations.hpp"
#include "testkit/tls.hpp"

namespace kestrova::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw text after "?", without it
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class FakeServer {
 public:
  FakeServer();                                      // plain HTTP
  explicit FakeServer(const CertificateFiles& tls);  // HTTPS with this certificate
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Answers every request for `path` with `reply`, or through `handler`.
  void reply(const std::string& path, const Reply& reply);
  void handle(const std::string& path, Handler handler);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& path) const;

 private:
  void start();
  void serve(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable Mutex mutex_;
  std::map<std::string, Handler> handlers_ KESTROVA_GUARDED_BY(mutex_);
  std::vector<RecordedRequest> requests_ KESTROVA_GUARDED_BY(mutex_);
};

class SilentServer {
 public:
  // Sends `greeting` after the first bytes of each connection arrive (nothing when empty);
  // with `hang_up` it then ends its side of the connection, for answers cut short.
  explicit SilentServer(std::string greeting = "", bool hang_up = false);
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }

 private:
  void run();

  std::string greeting_;
  bool hang_up_ = false;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (taken from the system, then given back).
int closed_port();

}  // namespace kestrova::test
