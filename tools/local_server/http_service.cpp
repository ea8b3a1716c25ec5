/*
 * Turns HTTP requests into calls on a Coordinator and keeps its state in a file. A POST passes
 * through a shared wrapper that checks the content type, takes the mutex, runs the call with the
 * current time, saves the state if the answer reports a change, and only then replies. The GET
 * routes never save. A restart picks up where the last save left off, provided load_state runs
 * before requests are served.
 */
#include "tools/local_server/http_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "kestrova/core/json_limits.hpp"
#include "kestrova/text/ascii.hpp"
#include "tools/local_server/pages.hpp"

namespace kestrova::local_server {
namespace {

// Parameters after the semicolon, blanks and letter case are ignored: "Application/JSON;
// charset=utf-8" is cut to "Application/JSON" and compared as "application/json". Without a
// semicolon find gives npos and substr keeps the whole value; a missing header gives an empty
// string, which does not match.
bool is_json(const httplib::Request& request) {
  std::string type = request.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  std::string lower;
  for (const char c : type) {
    if (c != ' ' && c != '\t') lower += kestrova::ascii_lower(c);
  }
  return lower == "application/json";
}

void security_headers(httplib::Response& response) {
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("Cache-Control", "no-store");
}

// write may take fewer bytes than asked, so the loop goes on from `done` until all are written.
// EINTR means that a signal came before any byte was written, and the same piece is tried again.
void write_all(int fd, const std::string& text, const std::filesystem::path& file) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Whole seconds of the wall clock, which stay comparable after a restart, as steady_clock readings
// need not.
Seconds system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void load_state(Coordinator& coordinator, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A failed open alone does not tell a first start from an unreadable file. Only a missing file
    // may pass, since starting empty over an existing one would let the next save replace it.
    if (!std::filesystem::exists(file)) return;
    throw std::runtime_error("cannot read the state file " + file.string());
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    coordinator.restore(parse_bounded_json(text.str()));
  } catch (const std::exception& e) {
    // Parse and restore errors are rethrown with the file's name, as the inner message need not
    // say which file was meant.
    throw std::runtime_error("the state file " + file.string() + " cannot be used: " + e.what());
  }
}

void save_state(const Coordinator& coordinator, const std::filesystem::path& file) {
  // The temporary file lies in the same folder, hence normally on the same file system, which
  // rename needs to replace the target in one step. If anything fails before the rename, the
  // previous state file is untouched; a leftover .tmp is truncated by the next save.
  const std::filesystem::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
  }
  try {
    write_all(fd, coordinator.state().dump(2) + "\n", temporary);
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name on an empty or partial file.
    if (::fsync(fd) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot flush " + temporary.string());
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  std::filesystem::rename(temporary, file);
  // The rename lasts only once the folder is written too.
  std::filesystem::path folder = file.parent_path();
  // A bare name such as "state.json" has an empty parent path, which open would refuse; its folder
  // is the working directory.
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
  }
  const int synced = ::fsync(dir);
  // errno is kept here because the close that follows may overwrite it.
  const int error = errno;
  ::close(dir);
  if (synced != 0) {
    throw std::system_error(error, std::generic_category(), "cannot flush " + folder.string());
  }
}

BoundedServer::BoundedServer(std::size_t workers) {
  // httplib calls this when it starts to listen and takes ownership of the pool it returns.
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  set_read_timeout(5, 0);
  set_write_timeout(5, 0);
  set_keep_alive_timeout(5);
  // A connection occupies a worker thread while it is kept alive, so it is closed after 20
  // requests or 5 idle seconds, and the thread is free for another peer.
  set_keep_alive_max_count(20);
}

Service::Service(Coordinator& coordinator, std::optional<std::filesystem::path> state_file,
                 std::function<Seconds()> clock)
    : coordinator_(coordinator), state_file_(std::move(state_file)), clock_(std::move(clock)) {}

void Service::reply(httplib::Response& response, const Answer& answer) {
  response.status = answer.status;
  security_headers(response);
  response.set_content(answer.body.dump(), "application/json");
}

void Service::post(httplib::Server& server, const std::string& path,
                   const std::function<Answer(const httplib::Request&, Seconds)>& call) {
  // The handler holds its own copy of `call` but only a pointer to this Service, which must
  // therefore outlive the server's request handling.
  server.Post(path, [this, call](const httplib::Request& request, httplib::Response& response) {
    if (!is_json(request)) {
      reply(response, Answer{415,
                             Json{{"error", "unsupported_media_type"},
                                  {"message", "the body must be sent as application/json"}},
                             false});
      return;
    }
    // The lock is held through the save, so the state cannot change while it is being dumped and
    // two requests never write the same temporary file at once. The clock is read after the lock
    // is taken, so time spent waiting for it does not make `now` stale.
    std::lock_guard lock(mutex_);
    const Answer answer = call(request, clock_());
    if (answer.changed && state_file_) {
      try {
        save_state(coordinator_, *state_file_);
      } catch (const std::exception& e) {
        // A failed save is logged and the client still gets its answer: the change is already in
        // memory, and the next successful save writes the whole state, this change included.
        std::cerr << "local server: " << e.what() << std::endl;
      }
    }
    reply(response, answer);
  });
}

void Service::install(httplib::Server& server) {
  server.set_payload_max_length(MAX_BODY_BYTES);
  post(server, "/api/v1/register", [this](const httplib::Request& r, Seconds now) {
    return coordinator_.register_(r.body, now);
  });
  post(server, "/api/v1/poll",
       [this](const httplib::Request& r, Seconds now) { return coordinator_.poll(r.body, now); });
  post(server, "/api/v1/report", [this](const httplib::Request& r, Seconds now) {
    // The provider is derived from the connection's remote address, not from anything the client
    // states in the body.
    return coordinator_.report(r.body, provider_of(r.remote_addr), now);
  });
  post(server, "/api/v1/viewer-token", [this](const httplib::Request& r, Seconds now) {
    return coordinator_.viewer_token(r.body, now);
  });
  server.Get("/api/v1/status", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    reply(response, coordinator_.status(clock_()));
  });
  server.Get("/api/v1/map", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string authorization = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // "Bearer abc" gives the ticket "abc". The prefix is matched exactly, with its case and one
    // space; any other value, or no header, hands map_data an empty ticket to judge.
    const std::string ticket =
        authorization.starts_with(prefix) ? authorization.substr(prefix.size()) : "";
    std::lock_guard lock(mutex_);
    reply(response, coordinator_.map_data(ticket, clock_()));
  });
  server.Get("/versions.txt", [this](const httplib::Request&, httplib::Response& response) {
    security_headers(response);
    response.set_content(coordinator_.versions_text(), "text/plain; charset=utf-8");
  });
  // The pattern must match the whole path: "/" or one lower-case name ending in .html or .js. A
  // name with digits, capitals or a further slash never reaches page_at.
  server.Get(
      R"(/|/[a-z]+\.(html|js))", [](const httplib::Request& request, httplib::Response& response) {
        const auto page = page_at(request.path);
        if (!page) {
          response.status = 404;
          return;
        }
        security_headers(response);
        // Scripts load only from this server's own files, so an inline script in a page would not
        // run; inline styles do work. A page that needs another kind of resource, such as an
        // image, needs a new directive here.
        response.set_header("Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; connect-src 'self'; "
                            "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                            "frame-ancestors 'none'");
        response.set_content(page->body, page->content_type);
      });
  // Statuses that httplib sets itself (413 for a body over the limit, 404, 405, 400) get a
  // JSON body that names them.
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // Answers that already carry a body, such as the 415 above, keep it. The page route's 404 has
    // none and is filled in here. The 16384 in the message is written out by hand, so it has to be
    // changed along with MAX_BODY_BYTES.
    if (!response.body.empty()) return;
    security_headers(response);
    const bool too_large = response.status == 413;
    const Json body{
        {"error", too_large ? "body_too_large" : "http_error"},
        {"message", too_large                ? "the request body is larger than 16384 bytes"
                    : response.status == 404 ? "no such page or call"
                                             : "HTTP status " + std::to_string(response.status)}};
    response.set_content(body.dump(), "application/json");
  });
}

}  // namespace kestrova::local_server
