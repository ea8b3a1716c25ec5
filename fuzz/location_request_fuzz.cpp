// Bytes that a browser (or any local program) sends to the location page's server, read and
// answered by the real connection handler over a socket pair; a position it takes is turned
// into the cell that would be stored.
#include <sys/socket.h>
#include <unistd.h>

#include "kestrova/core/location.hpp"
#include "kestrova/core/location_capture.hpp"
#include "support.hpp"

using namespace kestrova;

namespace {

constexpr std::uint16_t kPort = 43117;  // the seeds name 127.0.0.1:43117 as their host

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string page = location_page("en");
  int ends[2];
  fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0, "no socket pair");
  // The inputs are far smaller than the socket's buffer, so the writes never wait.
  std::string_view request = fuzz::as_text(data, size);
  while (!request.empty()) {
    const ssize_t n = ::send(ends[0], request.data(), request.size(), MSG_NOSIGNAL);
    fuzz::require(n > 0, "the request does not fit into the socket");
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(ends[0], SHUT_WR);

  PositionSlot slot;
  serve_location_connection(platform::TcpConnection(ends[1]), page, kPort, slot);
  char answer[4096];
  while (::recv(ends[0], answer, sizeof answer, 0) > 0) {
  }
  ::close(ends[0]);

  if (const std::optional<Position> position = slot.get()) {
    coarse_cell(position->latitude, position->longitude);
  }
  return 0;
}
