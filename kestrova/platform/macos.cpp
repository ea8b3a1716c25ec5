// macOS parts of the platform layer.
#include <sys/sysctl.h>

#include <cstring>

#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/posix_internal.hpp"

namespace kestrova::platform {

std::filesystem::path data_root() { return home_dir() / "Library" / "Application Support"; }

std::string system_name() { return "Darwin"; }

SystemFamily system_family() { return SystemFamily::macos; }

std::string macos_product_version() {
  char buffer[64] = {};
  std::size_t size = sizeof buffer;
  if (::sysctlbyname("kern.osproductversion", buffer, &size, nullptr, 0) != 0) return {};
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

void open_url(const std::string& url) {
  check_url_argument(url);
  spawn_detached("open", {url});
}

}  // namespace kestrova::platform
