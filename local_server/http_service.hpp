// The local coordination server's HTTP side: the routes of the JSON calls, versions.txt and
// the pages, on a cpp-httplib server; the state file.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "kestrova/platform/thread_annotations.hpp"
#include "local_server/coordinator.hpp"

namespace kestrova::local_server {

Seconds system_seconds();

// The HTTP server with bounds against slow peers. Up to `workers` threads serve connections,
// started as connections come (the library's default is a fixed pool of one less than the
// cores, at least 8, which a handful of slow peers fill). Each wait for data, or to send,
// lasts at most 5 seconds, and each request must arrive whole, head and body, within
// REQUEST_ARRIVAL of its first byte: a peer that sends a byte now and then holds a worker
// for that long at most, and a request cut off so gets 408 when nothing was answered yet.
class BoundedServer : public httplib::Server {
 public:
  static constexpr std::chrono::seconds REQUEST_ARRIVAL{10};
  static constexpr std::size_t DEFAULT_WORKERS = 512;

  explicit BoundedServer(std::size_t workers = DEFAULT_WORKERS);

  // Lets as many connections wait to be accepted as the system allows. The library listens
  // with a backlog of 5, which a burst of connections overflows while the accepting thread
  // waits for a core: each connection beyond it then waits for its connect to be tried
  // again, a second or more. Call after binding.
  void widen_backlog();

 private:
  // Serves one connection: its requests one after another (keep-alive), each read through a
  // stream that holds the bounds above; then closes it.
  bool process_and_close_socket(socket_t sock) override;
};

class Service {
 public:
  // With a state file, every change is written to it (whole, replaced atomically).
  Service(Coordinator& coordinator, std::optional<std::filesystem::path> state_file,
          std::function<Seconds()> clock = system_seconds);
  void install(httplib::Server& server);

 private:
  void reply(httplib::Response& response, const Answer& answer);
  void post(httplib::Server& server, const std::string& path,
            const std::function<Answer(const httplib::Request&, Seconds)>& call);

  Mutex mutex_;  // one request at a time works on the state
  Coordinator& coordinator_ KESTROVA_GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> state_file_;
  std::function<Seconds()> clock_;
};

// Reads a state file into `coordinator`; a missing file leaves it empty. Throws with a
// message naming the file when the file cannot be read.
void load_state(Coordinator& coordinator, const std::filesystem::path& file);
// Writes the state: a temporary file readable by its owner only, flushed, renamed over it,
// the folder flushed.
void save_state(const Coordinator& coordinator, const std::filesystem::path& file);

}  // namespace kestrova::local_server
