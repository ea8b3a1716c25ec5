// TCP sockets on Windows (Winsock 2), for the loopback server of the location capture.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "kestrova/platform/platform.hpp"

namespace kestrova::platform {
namespace {

[[noreturn]] void throw_wsa(const char* what) {
  throw std::system_error(WSAGetLastError(), std::system_category(), what);
}

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw_wsa("cannot start Winsock");
  });
}

SOCKET socket_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

enum class Wait { ready, timed_out };

Wait wait_for(SOCKET s, short events, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{s, events, 0};
  const int ready = WSAPoll(&entry, 1, static_cast<INT>(timeout.count()));
  if (ready == SOCKET_ERROR) throw_wsa("cannot wait on a socket");
  return ready > 0 ? Wait::ready : Wait::timed_out;
}

void set_non_blocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

std::size_t TcpConnection::receive(char* buffer, std::size_t size,
                                   std::chrono::milliseconds timeout) {
  const SOCKET s = socket_of(handle_);
  for (;;) {
    if (wait_for(s, POLLRDNORM, timeout) == Wait::timed_out) {
      throw std::system_error(WSAETIMEDOUT, std::system_category(), "no data on the connection");
    }
    const int n = recv(s, buffer, static_cast<int>(size), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (WSAGetLastError() != WSAEWOULDBLOCK) throw_wsa("cannot read from the connection");
  }
}

bool TcpConnection::wait_for_data(std::chrono::milliseconds timeout) {
  return wait_for(socket_of(handle_), POLLRDNORM, timeout) == Wait::ready;
}

void TcpConnection::send_all(std::string_view data) {
  const SOCKET s = socket_of(handle_);
  while (!data.empty()) {
    if (wait_for(s, POLLWRNORM, std::chrono::seconds(30)) == Wait::timed_out) {
      throw std::system_error(WSAETIMEDOUT, std::system_category(), "the peer takes no data");
    }
    const int n = send(s, data.data(), static_cast<int>(data.size()), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      throw_wsa("cannot write to the connection");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TcpConnection::close() {
  if (handle_ != -1) closesocket(socket_of(handle_));
  handle_ = -1;
}

LoopbackListener::LoopbackListener() {
  start_winsock();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw_wsa("cannot create a socket");
  handle_ = static_cast<std::intptr_t>(s);
  // No other program may bind the same port while this one listens.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    throw_wsa("cannot bind to 127.0.0.1");
  }
  if (listen(s, SOMAXCONN) == SOCKET_ERROR) throw_wsa("cannot listen on 127.0.0.1");
  int length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
    throw_wsa("cannot read the listening port");
  }
  port_ = ntohs(address.sin_port);
  set_non_blocking(s);
}

TcpConnection LoopbackListener::accept(std::chrono::milliseconds timeout) {
  const SOCKET s = socket_of(handle_);
  if (wait_for(s, POLLRDNORM, timeout) == Wait::timed_out) return TcpConnection();
  const SOCKET client = ::accept(s, nullptr, nullptr);
  if (client == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) {
      return TcpConnection();
    }
    if (error == WSAEMFILE || error == WSAENOBUFS) {
      // Out of sockets for now: the waiting connection stays queued. A short pause keeps the
      // caller's loop from spinning until threads have closed theirs.
      std::this_thread::sleep_for(
          std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(100)));
      return TcpConnection();
    }
    throw_wsa("cannot accept a connection");
  }
  set_non_blocking(client);
  return TcpConnection(static_cast<std::intptr_t>(client));
}

void LoopbackListener::close() {
  if (handle_ != -1) closesocket(socket_of(handle_));
  handle_ = -1;
}

}  // namespace kestrova::platform
