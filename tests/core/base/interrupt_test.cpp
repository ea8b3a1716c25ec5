// Requests to stop: Ctrl+C, a termination request and the program's own quit each wake a
// wait and a transfer in another thread at once, and tell their cause.
#include "kestrova/core/base/interrupt.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/platform/platform.hpp"
#include "testkit/fake_server.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Whether `work` ended by throwing Interrupted within 10 seconds.
bool ends_interrupted(std::future<void>& work) {
  if (work.wait_for(10s) != std::future_status::ready) return false;
  try {
    work.get();
  } catch (const Interrupted&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST(Interrupt, EachRequestToStopWakesWaitsAndTransfersAndTellsItsCause) {
  struct Case {
    const char* name;
    void (*request)();
    StopCause cause;
    int status;
  };
  const Case cases[] = {
      {"SIGINT", [] { std::raise(SIGINT); }, StopCause::interrupt, 130},
      {"SIGTERM", [] { std::raise(SIGTERM); }, StopCause::terminate, 143},
      {"quit", request_quit, StopCause::quit, 130},
  };
  install_interrupt_handler();
  test::SilentServer silent;  // accepts and never answers
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(interrupt_requested());
    EXPECT_FALSE(platform::wait_stop_wakeup(0ms));
    auto sleeper = std::async(std::launch::async, [] { interruptible_sleep(60s); });
    auto transfer = std::async(std::launch::async, [&silent] {
      http::Request request;
      request.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
      request.timeout = 20s;
      http::perform(request);
    });
    std::this_thread::sleep_for(300ms);  // both are waiting by now
    c.request();
    EXPECT_TRUE(ends_interrupted(sleeper));
    EXPECT_TRUE(ends_interrupted(transfer));
    EXPECT_EQ(stop_cause(), c.cause);
    EXPECT_EQ(stop_signalled(), c.cause != StopCause::quit);
    EXPECT_EQ(interrupted_exit_status(), c.status);
    // Once asked, every later wait and transfer ends at once.
    EXPECT_THROW(interruptible_sleep(60s), Interrupted);
    reset_interrupt_for_tests();
  }
  // A signal counts over a quit that came before it.
  request_quit();
  std::raise(SIGTERM);
  EXPECT_EQ(stop_cause(), StopCause::terminate);
  reset_interrupt_for_tests();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  interruptible_sleep(10ms);  // returns: nothing is left of the requests
}

}  // namespace
}  // namespace kestrova
