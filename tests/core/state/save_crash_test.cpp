// config.json survives processes that are killed in the middle of a save, and processes that
// save at the same moment.
#include <signal.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "kestrova/core/client.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

void expect_loadable(const test::Sandbox& sandbox) {
  const std::string text = test::slurp(sandbox.config_path());
  ASSERT_NO_THROW({
    const Json parsed = Json::parse(text);
    EXPECT_EQ(parsed.size(), 18u);
  }) << text.substr(0, 200);
  EXPECT_NO_THROW(Client());
}

TEST(SaveCrashTest, KilledAtRandomMomentsNeverLeavesABrokenFile) {
  test::Sandbox sandbox;
  { Client first; }  // the file exists before the first kill
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    test::Child child(test::built_program("kestrova_save_loop"), {}, options);
    std::this_thread::sleep_for(std::chrono::microseconds(5000 + delay_us(random)));
    child.send_signal(SIGKILL);
    child.wait(10s);
    expect_loadable(sandbox);
  }
}

TEST(SaveCrashTest, ProcessesSavingAtOnceNeverCorruptTheFile) {
  test::Sandbox sandbox;
  { Client first; }  // one identity for all writers
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  std::vector<std::unique_ptr<test::Child>> writers;
  for (int i = 0; i < 3; ++i) {
    writers.push_back(std::make_unique<test::Child>(test::built_program("kestrova_save_loop"),
                                                    std::vector<std::string>{"150"}, options));
  }
  // Read while they write: every read sees a whole record.
  for (int i = 0; i < 50; ++i) {
    const Json parsed = Json::parse(test::slurp(sandbox.config_path()));
    EXPECT_EQ(parsed.size(), 18u);
    std::this_thread::sleep_for(2ms);
  }
  for (auto& w : writers) {
    const test::ProcessResult r = w->wait(120s);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  expect_loadable(sandbox);
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "config.json.tmp"));
}

}  // namespace
}  // namespace kestrova
