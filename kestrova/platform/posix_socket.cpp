// TCP sockets on POSIX systems, for the loopback server of the location capture.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "kestrova/platform/platform.hpp"

namespace kestrova::platform {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

enum class Wait { ready, timed_out, interrupted };

// Waits until `fd` has `events`, at most `timeout`.
Wait wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  if (ready > 0) return Wait::ready;
  if (ready == 0) return Wait::timed_out;
  if (errno == EINTR) return Wait::interrupted;
  throw_errno("cannot wait on a socket");
}

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::size_t TcpConnection::receive(char* buffer, std::size_t size,
                                   std::chrono::milliseconds timeout) {
  const int fd = fd_of(handle_);
  for (;;) {
    const Wait wait = wait_for(fd, POLLIN, timeout);
    if (wait == Wait::interrupted) continue;
    if (wait == Wait::timed_out) {
      throw std::system_error(ETIMEDOUT, std::generic_category(), "no data on the connection");
    }
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) throw_errno("cannot read from the connection");
  }
}

bool TcpConnection::wait_for_data(std::chrono::milliseconds timeout) {
  return wait_for(fd_of(handle_), POLLIN, timeout) == Wait::ready;
}

void TcpConnection::send_all(std::string_view data) {
  const int fd = fd_of(handle_);
  int flags = 0;
#ifdef MSG_NOSIGNAL
  flags = MSG_NOSIGNAL;  // a peer that went away fails the send instead of raising SIGPIPE
#endif
  while (!data.empty()) {
    const Wait wait = wait_for(fd, POLLOUT, std::chrono::seconds(30));
    if (wait == Wait::interrupted) continue;
    if (wait == Wait::timed_out) {
      throw std::system_error(ETIMEDOUT, std::generic_category(), "the peer takes no data");
    }
    const ssize_t n = ::send(fd, data.data(), data.size(), flags);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_errno("cannot write to the connection");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TcpConnection::close() {
  if (handle_ != -1) ::close(fd_of(handle_));
  handle_ = -1;
}

LoopbackListener::LoopbackListener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw_errno("cannot create a socket");
  handle_ = fd;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system picks a free port
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("cannot bind to 127.0.0.1");
  }
  if (::listen(fd, SOMAXCONN) != 0) throw_errno("cannot listen on 127.0.0.1");
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw_errno("cannot read the listening port");
  }
  port_ = ntohs(address.sin_port);
  // Not blocking: a connection that is reset between the wait and accept() must not hang
  // the caller.
  set_non_blocking(fd);
}

TcpConnection LoopbackListener::accept(std::chrono::milliseconds timeout) {
  const int fd = fd_of(handle_);
  if (wait_for(fd, POLLIN, timeout) != Wait::ready) return TcpConnection();
  const int client = ::accept(fd, nullptr, nullptr);
  if (client < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return TcpConnection();
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors for now: the waiting connection stays queued. A short pause
      // keeps the caller's loop from spinning until threads have closed theirs.
      std::this_thread::sleep_for(
          std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(100)));
      return TcpConnection();
    }
    throw_errno("cannot accept a connection");
  }
  ::fcntl(client, F_SETFD, FD_CLOEXEC);
  // Every wait on the connection goes through poll() with a limit, so a peer that stalls
  // never holds its thread for good.
  set_non_blocking(client);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(client, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return TcpConnection(client);
}

void LoopbackListener::close() {
  if (handle_ != -1) ::close(fd_of(handle_));
  handle_ = -1;
}

}  // namespace kestrova::platform
