// The tray's single-instance lock: at most one tray runs for a user at a time. On Windows a
// named kernel mutex, elsewhere an exclusive advisory lock (flock) on tray.lock in the data
// directory. It guards against other processes, not threads; the thread that runs run_tray
// takes and releases it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrova::tray {

inline constexpr const wchar_t* TRAY_MUTEX_NAME = L"KestrovaTrayMutex";

// A held lock. acquire_tray_instance sets exactly one of the handles; close() releases it
// and clears both. Move-only; the destructor closes, so a failure between taking and
// releasing never leaves the lock held.
class TrayInstanceLock {
 public:
  TrayInstanceLock() = default;
  explicit TrayInstanceLock(std::optional<std::intptr_t> windows,
                            std::optional<std::intptr_t> file = std::nullopt)
      : windows_handle(windows), file_handle(file) {}
  TrayInstanceLock(TrayInstanceLock&& other) noexcept;
  TrayInstanceLock& operator=(TrayInstanceLock&& other) noexcept;
  TrayInstanceLock(const TrayInstanceLock&) = delete;
  TrayInstanceLock& operator=(const TrayInstanceLock&) = delete;
  ~TrayInstanceLock() { close(); }

  // Releases what the lock holds; a second call does nothing.
  void close() noexcept;

  std::optional<std::intptr_t> windows_handle;
  std::optional<std::intptr_t> file_handle;
};

// Takes the lock, or returns nothing when another tray holds it. `root` is the data
// directory (used everywhere but Windows), `mutex_name` the mutex (used on Windows only).
// Throws std::system_error when tray.lock cannot be opened or locked for another reason, or
// the mutex cannot be created.
std::optional<TrayInstanceLock> acquire_tray_instance(const std::filesystem::path& root,
                                                      const wchar_t* mutex_name = TRAY_MUTEX_NAME);

}  // namespace kestrova::tray
