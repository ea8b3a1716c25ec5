// macOS parts of the platform layer.
#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/posix_internal.hpp"

namespace kestrova::platform {

std::filesystem::path data_root() { return home_dir() / "Library" / "Application Support"; }

std::string system_name() { return "Darwin"; }

void open_url(const std::string& url) {
  check_url_argument(url);
  spawn_detached("open", {url});
}

}  // namespace kestrova::platform
