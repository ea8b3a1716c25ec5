// macOS parts of the platform layer.
#include <mach-o/dyld.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <version>

#include <cstring>

// After <clocale> and <cstdlib>: it declares the *_l functions of the C headers included
// before it.
#include <xlocale.h>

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

#if !defined(__cpp_lib_to_chars)
// The C++ library of macOS reads no floating-point number with from_chars: strtod in the C
// locale, on a copy that ends in a null. A JSON number (no blanks, "+", "inf" or hexadecimal
// digits) reads alike with both.
std::from_chars_result read_double(const char* first, const char* last, double& value) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(first, last);
  char* end = nullptr;
  errno = 0;
  const double read = strtod_l(copy.c_str(), &end, c_locale);
  if (end == copy.c_str()) return {first, std::errc::invalid_argument};
  const std::from_chars_result result{first + (end - copy.c_str()), std::errc()};
  // strtod reports a subnormal result with ERANGE too; from_chars gives it.
  if (errno == ERANGE && (read == 0.0 || std::isinf(read))) {
    return {result.ptr, std::errc::result_out_of_range};
  }
  value = read;
  return result;
}
#endif

}  // namespace kestrova::platform
