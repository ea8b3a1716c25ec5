#include "kestrova/platform/stop_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;

// Runs until its stop is requested, then notes that it has ended.
auto until_stopped(std::atomic<bool>& ended) {
  return [&ended](const StopToken& stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ended = true;
  };
}

TEST(StoppableThread, DestructionRequestsTheStopAndJoins) {
  std::atomic<bool> ended{false};
  { StoppableThread thread(until_stopped(ended)); }
  EXPECT_TRUE(ended);
}

TEST(StoppableThread, AssignmentEndsTheReplacedThreadOnlyAndMovesTheOther) {
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
  StoppableThread thread(until_stopped(first));
  thread = StoppableThread(until_stopped(second));
  EXPECT_TRUE(first);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second);  // the moved thread runs on, its stop not requested
  thread.request_stop();
  thread = StoppableThread();
  EXPECT_TRUE(second);
}

TEST(StoppableThread, ADefaultTokenIsNeverStopped) {
  EXPECT_FALSE(StopToken().stop_requested());
  StoppableThread empty;
  empty.request_stop();  // holds no thread: nothing to stop or join
}

}  // namespace
}  // namespace kestrova::platform
