// A thread that is asked to stop and joined when it goes, with the token it looks at: the part
// of std::jthread and std::stop_token the project uses, made here because the C++ library of
// macOS lacks both. The same type on every system.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestrova::platform {

// Tells a thread whether its stop was requested. A default token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const { return flag_ && flag_->load(); }

 private:
  friend class StoppableThread;
  explicit StopToken(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<const std::atomic<bool>> flag_;
};

// Runs `work(token)` on a thread of its own; the destructor requests the stop and joins.
// Movable; a moved-from or default object holds no thread.
class StoppableThread {
 public:
  StoppableThread() = default;
  // Not for another StoppableThread, which is moved instead.
  template <typename Work, typename = std::enable_if_t<
                               !std::is_same_v<std::remove_cvref_t<Work>, StoppableThread>>>
  explicit StoppableThread(Work&& work) : flag_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread(std::forward<Work>(work), StopToken(flag_));
  }
  StoppableThread(StoppableThread&&) noexcept = default;
  StoppableThread& operator=(StoppableThread&& other) noexcept {
    if (this != &other) {
      finish();
      flag_ = std::move(other.flag_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~StoppableThread() { finish(); }

  void request_stop() {
    if (flag_) *flag_ = true;
  }

 private:
  void finish() {
    request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<std::atomic<bool>> flag_;
  std::thread thread_;
};

}  // namespace kestrova::platform
