// The stop wake-up on Windows: a manual-reset event object. The console's Ctrl+C handler runs
// on a thread of its own, where setting an event is allowed. There is no descriptor for
// socket waits: those look at their flag in short steps.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "kestrova/platform/platform.hpp"

namespace kestrova::platform {
namespace {

std::once_flag prepared;
std::atomic<HANDLE> event{nullptr};

void make_event() {
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (made == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateEventW failed");
  }
  event = made;
}

}  // namespace

void prepare_stop_wakeup() { std::call_once(prepared, make_event); }

void set_stop_wakeup() noexcept {
  if (HANDLE h = event.load()) SetEvent(h);
}

void clear_stop_wakeup() {
  if (HANDLE h = event.load()) ResetEvent(h);
}

bool wait_stop_wakeup(std::chrono::milliseconds timeout) {
  prepare_stop_wakeup();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // INFINITE is 0xFFFFFFFF; longer waits go in steps below it.
    const DWORD wait = left.count() <= 0              ? 0
                       : left.count() >= 0x7FFFFFFFLL ? 0x7FFFFFFF
                                                      : static_cast<DWORD>(left.count());
    const DWORD result = WaitForSingleObject(event.load(), wait);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_TIMEOUT && wait != 0x7FFFFFFF) return false;
    if (result == WAIT_FAILED) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "WaitForSingleObject failed");
    }
  }
}

int stop_wakeup_descriptor() { return -1; }

std::intptr_t stop_wakeup_waitable() {
  prepare_stop_wakeup();
  return reinterpret_cast<std::intptr_t>(event.load());
}

void end_as_terminated() {}

}  // namespace kestrova::platform
