#include "testkit/file_kinds.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace kestrova::test {

const std::vector<FileKindCase>& file_kind_cases() {
  static const std::vector<FileKindCase> cases = {
      {"fifo", FileKind::fifo, "not a regular file"},
      {"zero", FileKind::zero, "not a regular file"},
      {"folder", FileKind::folder, std::generic_category().message(EISDIR)},
      {"socket", FileKind::socket, "not a regular file"},
  };
  return cases;
}

OddFile::OddFile(std::filesystem::path path, FileKind kind) : path_(std::move(path)), kind_(kind) {
  switch (kind) {
    case FileKind::fifo:
      if (::mkfifo(path_.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
      }
      writer_ = std::thread([fifo = path_] {
        // Waits for a reader, which a reader that does not wait also is.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      });
      break;
    case FileKind::zero:
      std::filesystem::create_symlink("/dev/zero", path_);
      break;
    case FileKind::folder:
      std::filesystem::create_directory(path_);
      break;
    case FileKind::socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = path_.string();
      if (name.size() >= sizeof address.sun_path) throw std::length_error("socket path too long");
      std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
      socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (socket_ < 0 ||
          ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind " + name);
      }
      break;
    }
  }
}

OddFile::~OddFile() {
  if (writer_.joinable()) {
    // A writer still waiting for a reader is let go by one that does not wait.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) ::close(fd);
  }
  if (socket_ >= 0) ::close(socket_);
}

bool OddFile::unchanged() const {
  std::error_code ec;
  const auto own = std::filesystem::symlink_status(path_, ec).type();
  switch (kind_) {
    case FileKind::fifo:
      return own == std::filesystem::file_type::fifo;
    case FileKind::zero:
      return own == std::filesystem::file_type::symlink &&
             std::filesystem::read_symlink(path_, ec) == "/dev/zero";
    case FileKind::folder:
      return own == std::filesystem::file_type::directory;
    case FileKind::socket:
      return own == std::filesystem::file_type::socket;
  }
  return false;
}

}  // namespace kestrova::test
