// The real URL launcher and process runner, with stand-in programs on the search path.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "kestrova/core/state/connections.hpp"
#include "testkit/opener.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = sandbox.home() / "bin";
    // A stand-in opener that writes each argument on a line of its own.
    record = test::install_recording_opener(bin);
    write_script("sleepy", "sleep 30\n");
    sandbox.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }

  void write_script(const std::string& name, const std::string& body) {
    test::spit(bin / name, "#!/bin/sh\n" + body);
    ::chmod((bin / name).c_str(), 0755);
  }

  std::string wait_for_record() {
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(20ms);
    return std::filesystem::exists(record) ? test::slurp(record) : "";
  }

  test::Sandbox sandbox;
  std::filesystem::path bin;
  std::filesystem::path record;
};

TEST_F(ConnectionsTest, LauncherHandsTheAddressToTheOpenerAsOneArgument) {
  SystemUrlLauncher launcher;
  const std::string url = "file:///tmp/a b/$(touch x);`id`.html";
  launcher.open(url);
  EXPECT_EQ(wait_for_record(), url + "\n");
}

TEST_F(ConnectionsTest, LauncherRefusesTextsThatWouldReadAsOptions) {
  SystemUrlLauncher launcher;
  EXPECT_THROW(launcher.open("--help"), std::invalid_argument);
  EXPECT_THROW(launcher.open(""), std::invalid_argument);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(ConnectionsTest, LauncherWithoutAnOpenerFails) {
  sandbox.set_env("PATH", (sandbox.home() / "empty").string());
  SystemUrlLauncher launcher;
  EXPECT_THROW(launcher.open("https://example.test/"), std::system_error);
}

TEST_F(ConnectionsTest, RunnerTellsFinishedMissingAndKilledApart) {
  SystemProcessRunner runner;
  EXPECT_EQ(runner.run("xdg-open", {"a", "b c"}, 10s), platform::RunOutcome::finished);
  EXPECT_EQ(test::slurp(record), "a\nb c\n");
  EXPECT_EQ(runner.run("no-such-program-here", {}, 10s), platform::RunOutcome::not_started);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.run("sleepy", {}, 1s), platform::RunOutcome::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace kestrova
