// The local coordination server's HTTP side: the routes of the JSON calls, versions.txt and
// the pages, on a cpp-httplib server; the state file.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "tools/local_server/coordinator.hpp"

namespace kestrova::local_server {

Seconds system_seconds();

// The HTTP server with bounds against slow peers: `workers` threads serve connections (the
// library's default is one less than the cores, at least 8, which a handful of slow peers
// fill), and each wait for data, or to send, lasts at most 5 seconds.
class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(std::size_t workers = 64);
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

  Coordinator& coordinator_;
  std::optional<std::filesystem::path> state_file_;
  std::function<Seconds()> clock_;
  std::mutex mutex_;  // one request at a time works on the state
};

// Reads a state file into `coordinator`; a missing file leaves it empty. Throws with a
// message naming the file when the file cannot be read.
void load_state(Coordinator& coordinator, const std::filesystem::path& file);
// Writes the state: a temporary file readable by its owner only, flushed, renamed over it,
// the folder flushed.
void save_state(const Coordinator& coordinator, const std::filesystem::path& file);

}  // namespace kestrova::local_server
