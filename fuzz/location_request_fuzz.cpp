// Bytes that a browser (or any local program) sends to the location page's server, read and
// answered by the real connection handler over a socket pair; a position it takes is turned
// into the cell that would be stored. The input is cut at NUL into pieces, and each piece is
// sent only once the handler has read everything before it, so that a request arrives split
// wherever the pieces end (inside the head, at its end, inside the body).
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kestrova/core/location/location.hpp"
#include "kestrova/core/location/location_capture.hpp"
#include "support.hpp"

using namespace kestrova;

namespace {

constexpr std::uint16_t kPort = 43117;  // the seeds name 127.0.0.1:43117 as their host

// Bytes sent to `end` that are not read yet.
int unread(int end) {
  int count = 0;
  return ::ioctl(end, FIONREAD, &count) == 0 ? count : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string page = location_page("en");
  int ends[2];
  fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0, "no socket pair");
  // The handler closes its end when it is done; this copy of it only shows what it has read.
  const int watch = ::dup(ends[1]);
  fuzz::require(watch >= 0, "no copy of the socket");

  PositionSlot slot;
  std::atomic<bool> done{false};
  std::thread handler([&] {
    serve_location_connection(platform::TcpConnection(ends[1]), page, kPort, slot);
    done = true;
  });
  for (const std::string& piece : fuzz::split_at_nul(fuzz::as_text(data, size))) {
    if (done) break;
    // The inputs are far smaller than the socket's buffer, so the writes never wait.
    std::string_view rest = piece;
    while (!rest.empty()) {
      const ssize_t n = ::send(ends[0], rest.data(), rest.size(), MSG_NOSIGNAL);
      fuzz::require(n > 0, "the request does not fit into the socket");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    while (!done && unread(watch) > 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  ::shutdown(ends[0], SHUT_WR);
  handler.join();
  ::close(watch);
  char answer[4096];
  while (::recv(ends[0], answer, sizeof answer, 0) > 0) {
  }
  ::close(ends[0]);

  if (const std::optional<Position> position = slot.get()) {
    coarse_cell(position->latitude, position->longitude);
  }
  return 0;
}
