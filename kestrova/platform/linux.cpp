// Linux parts of the platform layer.
#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/posix_internal.hpp"
#include "kestrova/platform/system_internal.hpp"

namespace kestrova::platform {

std::filesystem::path data_root() {
  // The XDG Base Directory rule: a relative or empty XDG_STATE_HOME is ignored.
  if (auto state = env("XDG_STATE_HOME"); state && !state->empty()) {
    std::filesystem::path p(*state);
    if (p.is_absolute()) return p;
  }
  return home_dir() / ".local" / "state";
}

std::string system_name() { return "Linux"; }

SystemFamily system_family() {
  // Other kernels built from this file (the BSDs) get no Linux-specific keys.
  return describe_system().name == "Linux" ? SystemFamily::linux_kernel : SystemFamily::other;
}

std::string macos_product_version() { return {}; }

void open_url(const std::string& url) {
  check_url_argument(url);
  spawn_detached("xdg-open", {url});
}

std::filesystem::path executable_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::filesystem::path http_library_path() { return "libcurl.so.4"; }

const char* tray_module_file_name() { return "libkestrova_tray_qt.so"; }

}  // namespace kestrova::platform

// libcurl brings GnuTLS along (its RTMP library links it), although every transfer uses
// OpenSSL. Loaded, GnuTLS would set itself up at once (its configuration, its PKCS#11
// modules, its random generator): about 1 MB of resident memory that nothing here uses.
// A program that defines this function returning 1 (GnuTLS's GNUTLS_SKIP_GLOBAL_INIT) leaves
// that set-up to an explicit gnutls_global_init, which nothing in these programs calls.
// kestrova/CMakeLists.txt puts the function into the programs' dynamic symbol table.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the one GnuTLS looks for
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() { return 1; }
