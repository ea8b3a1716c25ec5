#include "testkit/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kestrova::test {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int bound_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeServer::FakeServer(const CertificateFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str())),
      https_(true) {
  start();
}

void FakeServer::start() {
  if (!server_->is_valid()) throw std::runtime_error("fake server cannot start");
  const Handler serve = [this](const httplib::Request& q, httplib::Response& r) {
    this->serve(q, r);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a loop that runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::reply(const std::string& path, const Reply& reply) {
  handle(path, [reply](const httplib::Request&, httplib::Response& response) {
    response.status = reply.status;
    response.set_content(reply.body, reply.content_type.c_str());
  });
}

void FakeServer::handle(const std::string& path, Handler handler) {
  const MutexLock lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  const MutexLock lock(mutex_);
  return requests_;
}

std::size_t FakeServer::count(const std::string& path) const {
  const MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const auto& r) { return r.path == path; }));
}

void FakeServer::serve(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  const std::size_t question = request.target.find('?');
  if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
  recorded.body = request.body;
  for (const auto& [name, value] : request.headers) recorded.headers.emplace(lower(name), value);
  Handler handler;
  {
    const MutexLock lock(mutex_);
    requests_.push_back(std::move(recorded));
    if (const auto it = handlers_.find(request.path); it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
    response.set_content("{}", "application/json");
  }
}

SilentServer::SilentServer(std::string greeting, bool hang_up)
    : greeting_(std::move(greeting)), hang_up_(hang_up) {
  listen_fd_ = bound_socket(port_);
  if (::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("silent server cannot start");
  }
  thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void SilentServer::run() {
  std::vector<int> connections;
  std::vector<bool> greeted;
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!greeted[i]) fds.push_back({connections[i], POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections.push_back(fd);
        greeted.push_back(false);
      }
    }
    for (std::size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const auto i = static_cast<std::size_t>(
          std::find(connections.begin(), connections.end(), fds[k].fd) - connections.begin());
      char buffer[4096];
      [[maybe_unused]] const auto got = ::recv(fds[k].fd, buffer, sizeof buffer, 0);
      if (!greeting_.empty()) {
        [[maybe_unused]] const auto sent =
            ::send(fds[k].fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
      }
      if (hang_up_) ::shutdown(fds[k].fd, SHUT_WR);
      greeted[i] = true;  // from now on the connection is left waiting
    }
  }
  for (const int fd : connections) ::close(fd);
}

int closed_port() {
  int port = 0;
  ::close(bound_socket(port));
  return port;
}

}  // namespace kestrova::test
