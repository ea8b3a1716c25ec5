#include "kestrova/core/base/interrupt.hpp"

#include <atomic>
#include <csignal>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova {
namespace {

// The first of SIGINT and SIGTERM to arrive, or 0.
std::atomic<int> g_signal{0};
std::atomic<bool> g_quit{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Only what a signal handler may do: lock-free atomics and the wake-up's single write. The
// note comes first, so a waiter that the wake-up wakes always finds it.
extern "C" void on_stop_signal(int signal) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  platform::set_stop_wakeup();
}

}  // namespace

void install_interrupt_handler() {
  platform::prepare_stop_wakeup();
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
}

bool interrupt_requested() { return g_signal.load() != 0 || g_quit.load(); }

StopCause stop_cause() {
  const int signal = g_signal.load();
  if (signal == SIGTERM) return StopCause::terminate;
  if (signal != 0) return StopCause::interrupt;
  return g_quit.load() ? StopCause::quit : StopCause::none;
}

bool stop_signalled() { return g_signal.load() != 0; }

void request_quit() {
  platform::prepare_stop_wakeup();
  g_quit = true;
  platform::set_stop_wakeup();
}

void throw_if_interrupted() {
  if (interrupt_requested()) throw Interrupted();
}

void interruptible_sleep(std::chrono::duration<double> duration) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration);
  for (;;) {
    throw_if_interrupted();
    const auto now = steady_clock::now();
    if (now >= deadline) return;
    // One wait for the whole time; the loop only guards against an early return.
    platform::wait_stop_wakeup(ceil<milliseconds>(deadline - now));
  }
}

int interrupted_exit_status() { return stop_cause() == StopCause::terminate ? 143 : 130; }

int finish_program(int status) {
  if (status == 143 && stop_cause() == StopCause::terminate) platform::end_as_terminated();
  return status;
}

void reset_interrupt_for_tests() {
  g_signal = 0;
  g_quit = false;
  platform::clear_stop_wakeup();
}

}  // namespace kestrova
