#include "local_server/http_service.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "kestrova/text/ascii.hpp"
#include "kestrova/text/json_limits.hpp"
#include "local_server/pages.hpp"

namespace kestrova::local_server {
namespace {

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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits go in slices of this length, so that a connection sees the server stop soon.
constexpr auto kStopCheck = 100ms;

// The answer to a request that did not arrive whole in time, when nothing was sent yet.
std::string too_slow_answer(std::chrono::seconds arrival) {
  const std::string message =
      "the request did not arrive within " + std::to_string(arrival.count()) + " seconds";
  const std::string body = Json{{"error", "request_timeout"}, {"message", message}}.dump();
  return "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\n"
         "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
         "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Worker threads started as connections come, up to a limit; a connection beyond it waits
// for a free one. Idle threads stay for the next connections.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    const MutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < limit_) {
      try {
        threads_.emplace_back([this] { work(); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had now: a running one takes the job when it is free.
      }
    }
    wake_.notify_one();
  }

  // Lets the threads finish the jobs still queued, then joins them.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      const MutexLock lock(mutex_);
      stopping_ = true;
      threads = std::move(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void work() {
    MutexLock lock(mutex_);
    for (;;) {
      ++idle_;
      lock.wait(wake_, [this]() KESTROVA_REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t limit_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_ KESTROVA_GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ KESTROVA_GUARDED_BY(mutex_);  // handed to shutdown
  std::size_t idle_ KESTROVA_GUARDED_BY(mutex_) = 0;
  bool stopping_ KESTROVA_GUARDED_BY(mutex_) = false;
};

bool address_text(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  } else {
    return false;
  }
  std::array<char, NI_MAXHOST> text{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text.data(),
                    static_cast<socklen_t>(text.size()), nullptr, 0, NI_NUMERICHOST) != 0) {
    return false;
  }
  ip = text.data();
  return true;
}

// One connection's socket as httplib reads and writes it, with the server's bounds: each
// wait lasts at most the server's read or write time-out, the reads of one request end at
// its deadline, and every wait for data ends soon after the server stops listening.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(socket_t socket, const std::atomic<socket_t>& listening, Clock::duration read_wait,
                Clock::duration write_wait)
      : socket_(socket), listening_(listening), read_wait_(read_wait), write_wait_(write_wait) {}

  // Waits up to `idle` for the first byte of the next request; true when one came. The
  // request must then be whole by `arrival` from now.
  bool next_request(Clock::duration idle, Clock::duration arrival) {
    deadline_ = Clock::now() + idle;
    if (buffered() == 0 && !wait_for(POLLIN)) return false;
    deadline_ = Clock::now() + arrival;
    timed_out_ = false;
    sent_ = 0;
    return true;
  }
  // Whether the request's deadline cut a read short, and how much of an answer was sent.
  bool timed_out() const { return timed_out_; }
  std::size_t sent() const { return sent_; }

  bool is_readable() const override {
    return buffered() > 0 ||
           ready(POLLIN, std::min<Clock::duration>(read_wait_, deadline_ - Clock::now()));
  }
  bool is_writable() const override { return ready(POLLOUT, write_wait_); }

  ssize_t read(char* data, size_t size) override {
    if (buffered() == 0) {
      if (!wait_for(POLLIN)) return -1;
      ssize_t n = 0;
      do {
        n = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, buffered());
    std::copy_n(buffer_.data() + begin_, n, data);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, size_t size) override {
    if (!ready(POLLOUT, write_wait_)) return -1;
    ssize_t n = 0;
    do {
      n = ::send(socket_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) sent_ += static_cast<std::size_t>(n);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, length, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, length, ip, port);
    }
  }
  socket_t socket() const override { return socket_; }

 private:
  std::size_t buffered() const { return end_ - begin_; }

  // One poll for `events` of at most `wait`; true when the socket is ready (or has failed,
  // which the next receive or send reports).
  bool ready(short events, Clock::duration wait) const {
    pollfd entry{socket_, events, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    return ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(ms.count(), 0))) > 0;
  }

  // Waits for `events` in slices until the read wait or the deadline ends, whichever comes
  // first, or until the server stops listening.
  bool wait_for(short events) {
    const Clock::time_point end = std::min(deadline_, Clock::now() + read_wait_);
    for (;;) {
      if (listening_ == INVALID_SOCKET) return false;
      const Clock::time_point now = Clock::now();
      if (now >= end) {
        if (end == deadline_) timed_out_ = true;
        return false;
      }
      if (ready(events, std::min<Clock::duration>(end - now, kStopCheck))) return true;
    }
  }

  socket_t socket_;
  const std::atomic<socket_t>& listening_;
  Clock::duration read_wait_;
  Clock::duration write_wait_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Clock::time_point deadline_{};
  bool timed_out_ = false;
  std::size_t sent_ = 0;
};

}  // namespace

Seconds system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void load_state(Coordinator& coordinator, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(file)) return;
    throw std::runtime_error("cannot read the state file " + file.string());
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    coordinator.restore(parse_bounded_json(text.str()));
  } catch (const std::exception& e) {
    throw std::runtime_error("the state file " + file.string() + " cannot be used: " + e.what());
  }
}

void save_state(const Coordinator& coordinator, const std::filesystem::path& file) {
  // Failures name the state file, not its temporary file.
  const std::filesystem::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  }
  try {
    write_all(fd, coordinator.state().dump(2) + "\n", file);
    if (::fsync(fd) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  std::filesystem::rename(temporary, file);
  // The rename lasts only once the folder is written too.
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
  }
  const int synced = ::fsync(dir);
  const int error = errno;
  ::close(dir);
  if (synced != 0) {
    throw std::system_error(error, std::generic_category(), "cannot flush " + folder.string());
  }
}

BoundedServer::BoundedServer(std::size_t workers) {
  new_task_queue = [workers] { return new GrowingPool(workers); };
  set_read_timeout(5, 0);
  set_write_timeout(5, 0);
  set_keep_alive_timeout(5);
  set_keep_alive_max_count(20);
}

void BoundedServer::widen_backlog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  using std::chrono::seconds, std::chrono::microseconds;
  BoundedStream stream(sock, svr_sock_,
                       seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                       seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.next_request(seconds(keep_alive_timeout_sec_), REQUEST_ARRIVAL)) break;
    bool closed = false;
    served = process_request(stream, left == 1, closed, nullptr);
    if (stream.timed_out() && stream.sent() == 0) {
      static const std::string answer = too_slow_answer(REQUEST_ARRIVAL);
      stream.write(answer.data(), answer.size());
      break;
    }
    if (!served || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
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
  server.Post(path, [this, call](const httplib::Request& request, httplib::Response& response) {
    if (!is_json(request)) {
      reply(response, Answer{415,
                             Json{{"error", "unsupported_media_type"},
                                  {"message", "the body must be sent as application/json"}},
                             false});
      return;
    }
    const MutexLock lock(mutex_);
    const Answer answer = call(request, clock_());
    if (answer.changed && state_file_) {
      try {
        save_state(coordinator_, *state_file_);
      } catch (const std::exception& e) {
        std::cerr << "local server: " << e.what() << std::endl;
      }
    }
    reply(response, answer);
  });
}

void Service::install(httplib::Server& server) {
  server.set_payload_max_length(MAX_BODY_BYTES);
  // post() calls each of these under the lock.
  post(server, "/api/v1/register",
       [this](const httplib::Request& r, Seconds now)
           KESTROVA_REQUIRES(mutex_) { return coordinator_.register_(r.body, now); });
  post(server, "/api/v1/poll",
       [this](const httplib::Request& r, Seconds now)
           KESTROVA_REQUIRES(mutex_) { return coordinator_.poll(r.body, now); });
  post(server, "/api/v1/report",
       [this](const httplib::Request& r, Seconds now) KESTROVA_REQUIRES(mutex_) {
         return coordinator_.report(r.body, provider_of(r.remote_addr), now);
       });
  post(server, "/api/v1/viewer-token",
       [this](const httplib::Request& r, Seconds now)
           KESTROVA_REQUIRES(mutex_) { return coordinator_.viewer_token(r.body, now); });
  server.Get("/api/v1/status", [this](const httplib::Request&, httplib::Response& response) {
    const MutexLock lock(mutex_);
    reply(response, coordinator_.status(clock_()));
  });
  server.Get("/api/v1/map", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string authorization = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    const std::string ticket =
        authorization.starts_with(prefix) ? authorization.substr(prefix.size()) : "";
    const MutexLock lock(mutex_);
    reply(response, coordinator_.map_data(ticket, clock_()));
  });
  server.Get("/versions.txt", [this](const httplib::Request&, httplib::Response& response) {
    security_headers(response);
    const MutexLock lock(mutex_);
    response.set_content(coordinator_.versions_text(), "text/plain; charset=utf-8");
  });
  server.Get(
      R"(/|/[a-z]+\.(html|js))", [](const httplib::Request& request, httplib::Response& response) {
        const auto page = page_at(request.path);
        if (!page) {
          response.status = 404;
          return;
        }
        security_headers(response);
        response.set_header("Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; connect-src 'self'; "
                            "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                            "frame-ancestors 'none'");
        response.set_content(page->body, page->content_type);
      });
  // Statuses that httplib sets itself (413 for a body over the limit, 404, 405, 400) get a
  // JSON body that names them.
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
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
