// Quitting the tray programs while the worker's poll waits for a server that holds its
// reply: Quit from the menu, a termination request and Ctrl+C each end the process at once
// instead of when the reply would come, with the lock free, no request sent after the
// quit and nothing of the cut poll stored. The programs run as processes with a fake tray
// facility (tests/stand_ins/fake_tray_facility.cpp) beside a copy of them, where SIGUSR1
// plays the user choosing Quit.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "kestrova/text/json_forms.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::ProcessResult;

TEST(TrayQuit, QuitAndSignalsCutTheWorkersTransferAndEndTheProcessAtOnce) {
  struct Case {
    const char* program;
    int signal;  // SIGUSR1: Quit from the menu
    int status;  // -1: ended by SIGTERM
  };
  for (const Case& c : {Case{"kestrova-tray", SIGUSR1, 0}, Case{"kestrova-tray", SIGTERM, -1},
                        Case{"kestrova-tray", SIGINT, 130}, Case{"kestrova", SIGUSR1, 0},
                        Case{"kestrova", SIGTERM, -1}}) {
    SCOPED_TRACE(std::string(c.program) + " " + strsignal(c.signal));
    test::Sandbox sandbox;
    test::TempDir place;
    // The program with the fake facility beside it, where it looks for the Qt module.
    std::filesystem::copy_file(test::built_program(c.program), place.path() / c.program);
    std::filesystem::copy_file(KESTROVA_FAKE_TRAY_FACILITY,
                               place.path() / "libkestrova_tray_qt.so");

    test::FakeServer server;
    const auto release = std::make_shared<std::atomic<bool>>(false);
    server.reply("/versions.txt", test::Reply{200, "version=0.1.7\n", "text/plain"});
    server.reply("/api/v1/register",
                 test::Reply{200, R"({"client_secret": "s", "viewer_allowed": true})"});
    server.reply("/api/v1/status", test::Reply{200, R"({"status": "up"})"});
    server.handle("/api/v1/poll", [release](const httplib::Request&, httplib::Response& response) {
      for (int i = 0; i < 3000 && !*release; ++i) std::this_thread::sleep_for(10ms);
      response.set_content("{}", "application/json");
    });

    test::ProcessOptions options;
    options.env = sandbox.child_env();
    options.env["PATH"] = "/nonexistent";  // the launcher's registration finds no xdg-mime
    ASSERT_EQ(test::run_process(test::built_program("kestrova"),
                                {"--server", server.url(), "language", "en"}, options)
                  .status,
              0);
    std::vector<std::string> args;
    if (std::string(c.program) == "kestrova") args = {"tray"};
    test::Child tray(place.path() / c.program, args, options);
    for (int i = 0; i < 1000 && server.count("/api/v1/poll") == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.count("/api/v1/poll"), 1u);
    const std::string config_before = test::slurp(sandbox.config_path());
    const std::size_t requests = server.requests().size();
    tray.send_signal(c.signal);
    const ProcessResult r = tray.wait(10s);
    release->store(true);

    EXPECT_FALSE(r.timed_out);
    if (c.status == -1) {
      EXPECT_EQ(r.signal, SIGTERM);
    } else {
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("shown\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.signal == SIGUSR1 ? "quit\nstopped\n" : "stopped\n")) << r.out;
    // Nothing was sent after the quit; the cut poll stored nothing and logged no failure.
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(test::slurp(sandbox.config_path()), config_before);
    EXPECT_TRUE(
        test::events_named(sandbox.data_dir() / "client.log.jsonl", "server_error").empty());
    // The lock is free.
    EXPECT_EQ(test::run_process(test::built_program("kestrova_hold_tray_lock"),
                                {sandbox.data_dir().string(), "none"})
                  .out,
              "held\n");
  }
}

}  // namespace
}  // namespace kestrova
