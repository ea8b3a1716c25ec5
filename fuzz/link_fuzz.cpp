// kestrova: links as the desktop hands them to the tray launcher.
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/protocol_link.hpp"
#include "support.hpp"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::as_text(data, size);
  split_url(url);
  try {
    // A link that is accepted asks for the map, which the fuzz Client refuses at once (the
    // last map opening lies in the future), so nothing leaves the process.
    fuzz::client().handle_protocol_url(url);
    fuzz::require(false, "a map was opened");
  } catch (const Error&) {
  }
  return 0;
}
