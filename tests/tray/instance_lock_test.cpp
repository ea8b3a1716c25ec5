// The tray's single-instance lock between threads of this process and other processes.
#include "kestrova/tray/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/process.hpp"

namespace kestrova::tray {
namespace {

using namespace std::chrono_literals;

TEST(TrayInstanceLock, HeldLockExcludesASecondAndCloseReleasesOnce) {
  test::TempDir dir;
  auto first = acquire_tray_instance(dir.path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->file_handle);
  EXPECT_FALSE(first->windows_handle);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tray.lock"));
  EXPECT_FALSE(acquire_tray_instance(dir.path()));

  first->close();
  EXPECT_FALSE(first->file_handle);
  first->close();  // nothing left to release

  auto second = acquire_tray_instance(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "tray.lock"), 0u);
}

TEST(TrayInstanceLock, ALeftOverLockFileWithContentIsReusedUntouched) {
  test::TempDir dir;
  test::spit(dir.path() / "tray.lock", "left over");
  {
    auto lock = acquire_tray_instance(dir.path());
    ASSERT_TRUE(lock);
  }  // released by the destructor
  EXPECT_TRUE(acquire_tray_instance(dir.path()));
  EXPECT_EQ(test::slurp(dir.path() / "tray.lock"), "left over");
}

TEST(TrayInstanceLock, AnUnopenableLockFileFailsInsteadOfReportingAnotherTray) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  test::TempDir dir;
  test::spit(dir.path() / "tray.lock", "");
  std::filesystem::permissions(dir.path() / "tray.lock", std::filesystem::perms::none);
  EXPECT_THROW(acquire_tray_instance(dir.path()), std::system_error);
}

class LockProcessTest : public ::testing::Test {
 protected:
  std::filesystem::path helper = test::built_program("kestrova_hold_tray_lock");
  test::TempDir dir;
};

TEST_F(LockProcessTest, AnotherProcessHoldsItUntilKilled) {
  test::Child holder(helper, {dir.path().string(), "wait"});
  ASSERT_TRUE(holder.wait_for_output([](const std::string& out) { return out == "held\n"; }, 10s));
  EXPECT_FALSE(acquire_tray_instance(dir.path()));
  EXPECT_EQ(test::run_process(helper, {dir.path().string(), "wait"}).out, "busy\n");

  holder.send_signal(SIGKILL);
  holder.wait(10s);
  EXPECT_TRUE(acquire_tray_instance(dir.path()));
}

TEST_F(LockProcessTest, AChildStartedByTheHolderDoesNotKeepIt) {
  const test::ProcessResult r = test::run_process(helper, {dir.path().string(), "spawn-exit"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("held\n", 0), 0u) << r.out;
  const int sleeper = std::stoi(r.out.substr(5));
  ASSERT_EQ(::kill(sleeper, 0), 0) << "the child still runs";
  EXPECT_TRUE(acquire_tray_instance(dir.path()));
  ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace kestrova::tray
