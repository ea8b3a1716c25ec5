/*
 * Turns SIGINT into an Interrupted exception: the handler sets one process-wide flag, which stays
 * set until the test reset, and polling code throws on its own thread.
 */
#include "kestrova/core/interrupt.hpp"

#include <atomic>
#include <csignal>
#include <thread>

#include "kestrova/core/errors.hpp"

namespace kestrova {
namespace {

std::atomic<bool> g_interrupted{false};
// An atomic that took a lock could deadlock inside the signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_sigint(int /*signal*/) { g_interrupted.store(true); }

}  // namespace

void install_interrupt_handler() {
  // Waits poll the flag at short steps, so restarted system calls do no harm.
  std::signal(SIGINT, on_sigint);
}

bool interrupt_requested() { return g_interrupted.load(); }

void throw_if_interrupted() {
  if (interrupt_requested()) throw Interrupted();
}

void interruptible_sleep(std::chrono::duration<double> duration) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration);
  constexpr auto step = milliseconds(50);
  for (;;) {
    // Comes before the deadline check, so even a zero duration throws once the flag is set.
    throw_if_interrupted();
    const auto now = steady_clock::now();
    if (now >= deadline) return;
    // The last step is cut to the time left: 120 ms sleeps 50, 50, then about 20.
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, deadline - now));
  }
}

void reset_interrupt_for_tests() { g_interrupted.store(false); }

}  // namespace kestrova
