// macOS parts of the platform layer.
#include <mach-o/dyld.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <system_error>

#include <cstring>

#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/posix_internal.hpp"
#include "kestrova/platform/system_internal.hpp"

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

std::filesystem::path executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    throw std::system_error(ENOENT, std::generic_category(), "cannot find the program file");
  }
  return std::filesystem::canonical(buffer.c_str());
}

std::filesystem::path http_library_path() { return "/usr/lib/libcurl.4.dylib"; }

const char* tray_module_file_name() { return "libkestrova_tray_qt.dylib"; }

}  // namespace kestrova::platform
