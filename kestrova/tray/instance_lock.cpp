#include "kestrova/tray/instance_lock.hpp"

#include <utility>

#include "kestrova/platform/platform.hpp"

namespace kestrova::tray {

TrayInstanceLock::TrayInstanceLock(TrayInstanceLock&& other) noexcept
    : windows_handle(std::exchange(other.windows_handle, std::nullopt)),
      file_handle(std::exchange(other.file_handle, std::nullopt)) {}

TrayInstanceLock& TrayInstanceLock::operator=(TrayInstanceLock&& other) noexcept {
  if (this != &other) {
    close();
    windows_handle = std::exchange(other.windows_handle, std::nullopt);
    file_handle = std::exchange(other.file_handle, std::nullopt);
  }
  return *this;
}

void TrayInstanceLock::close() noexcept {
  if (windows_handle) {
    platform::close_instance_mutex(*windows_handle);
    windows_handle.reset();
  }
  if (file_handle) {
    platform::unlock_file(*file_handle);
    file_handle.reset();
  }
}

std::optional<TrayInstanceLock> acquire_tray_instance(const std::filesystem::path& root,
                                                      const wchar_t* mutex_name) {
  std::optional<TrayInstanceLock> lock;
  if (platform::system_family() == platform::SystemFamily::windows) {
    if (auto handle = platform::create_instance_mutex(mutex_name)) {
      lock.emplace();
      lock->windows_handle = *handle;
    }
  } else if (auto handle = platform::lock_file_exclusive(root / "tray.lock")) {
    lock.emplace();
    lock->file_handle = *handle;
  }
  return lock;
}

}  // namespace kestrova::tray
