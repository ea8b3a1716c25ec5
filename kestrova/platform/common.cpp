// Platform code that is the same on every system, built from the standard library alone.
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "kestrova/platform/platform.hpp"

namespace kestrova::platform {

std::string read_file(const std::filesystem::path& path) {
  // A folder opens like a file here and then reads as empty; it is no file to read.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw std::system_error(EISDIR, std::generic_category(), "cannot read " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "cannot open " + path.string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
  }
  return std::move(out).str();
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // Text of char8_t is UTF-8 to std::filesystem on every system: converted to UTF-16 on
  // Windows, taken as the bytes it is elsewhere.
  return {std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size())};
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  return read_file(path);
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close();  // each system's own
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace kestrova::platform
