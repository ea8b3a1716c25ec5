// The stop wake-up on POSIX systems: a self-pipe. Setting it writes one byte, which a signal
// handler may do; nothing ever reads the byte back (but the clearing for tests), so the read
// end stays readable once set and every later wait ends at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "kestrova/platform/platform.hpp"

namespace kestrova::platform {
namespace {

std::once_flag prepared;
std::atomic<int> read_end{-1};
std::atomic<int> write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);  // read in a signal handler

void make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (const int fd : fds) {
    // No child keeps it, and a full pipe never blocks a writer: the wake-up is set already.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  read_end = fds[0];
  write_end = fds[1];
}

}  // namespace

void prepare_stop_wakeup() { std::call_once(prepared, make_pipe); }

void set_stop_wakeup() noexcept {
  const int fd = write_end.load();
  if (fd < 0) return;
  const int saved = errno;  // a signal handler leaves errno as it found it
  const char byte = 1;
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

void clear_stop_wakeup() {
  const int fd = read_end.load();
  if (fd < 0) return;
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0 || errno == EINTR) {
  }
}

bool wait_stop_wakeup(std::chrono::milliseconds timeout) {
  prepare_stop_wakeup();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  pollfd watched{read_end.load(), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait = left.count() <= 0         ? 0
                     : left.count() >= INT_MAX ? INT_MAX
                                               : static_cast<int>(left.count());
    const int ready = ::poll(&watched, 1, wait);
    if (ready > 0) return true;
    if (ready == 0 && wait != INT_MAX) return false;
    if (ready < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "poll");
  }
}

int stop_wakeup_descriptor() {
  prepare_stop_wakeup();
  return read_end.load();
}

std::intptr_t stop_wakeup_waitable() { return stop_wakeup_descriptor(); }

void end_as_terminated() {
  std::fflush(nullptr);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGTERM);
}

}  // namespace kestrova::platform
