// Ctrl+C and a termination request to `kestrova run`, while it waits between polls and while
// a poll request waits for a server that holds its reply: the program ends at once, prints
// nothing more, and stores nothing of the cut request. Ctrl+C ends it with status 130; a
// termination request ends it by the signal itself after the same clean-up (a shell shows
// 143), as a program that does not handle the signal would end.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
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

TEST(StopProgram, RunEndsAtOnceOnASignalInItsWaitAndInATransfer) {
  struct Case {
    const char* name;
    int signal;
    bool in_transfer;
  };
  for (const Case& c :
       {Case{"SIGINT in the wait", SIGINT, false}, Case{"SIGTERM in the wait", SIGTERM, false},
        Case{"SIGINT in a transfer", SIGINT, true}, Case{"SIGTERM in a transfer", SIGTERM, true}}) {
    SCOPED_TRACE(c.name);
    test::Sandbox sandbox;
    test::FakeServer server;
    // Held replies end when the test does, not later than 30 seconds.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    server.reply("/versions.txt", test::Reply{200, "version=0.1.7\n", "text/plain"});
    server.reply("/api/v1/register", test::Reply{200, R"({"client_secret": "s"})"});
    server.handle("/api/v1/poll", [release, hold = c.in_transfer](const httplib::Request&,
                                                                  httplib::Response& response) {
      for (int i = 0; hold && i < 3000 && !*release; ++i) std::this_thread::sleep_for(10ms);
      response.set_content(R"({"poll_after_seconds": 600})", "application/json");
    });

    test::ProcessOptions options;
    options.env = sandbox.child_env();
    test::Child run(test::built_program("kestrova"), {"--server", server.url(), "run"}, options);
    std::string config_before;
    if (c.in_transfer) {
      for (int i = 0; i < 1000 && server.count("/api/v1/poll") == 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(server.count("/api/v1/poll"), 1u);
      config_before = test::slurp(sandbox.config_path());
    } else {
      ASSERT_TRUE(
          run.wait_for_output([](const std::string& out) { return out.ends_with("}\n"); }, 20s));
    }
    std::this_thread::sleep_for(200ms);
    run.send_signal(c.signal);
    const ProcessResult r = run.wait(10s);
    release->store(true);

    EXPECT_FALSE(r.timed_out);
    if (c.signal == SIGINT) {
      EXPECT_EQ(r.status, 130);
    } else {
      EXPECT_EQ(r.signal, SIGTERM);
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.count("/api/v1/poll"), 1u);
    if (c.in_transfer) {
      // Nothing printed, nothing stored of the poll, no failure logged.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(test::slurp(sandbox.config_path()), config_before);
      EXPECT_TRUE(
          test::events_named(sandbox.data_dir() / "client.log.jsonl", "server_error").empty());
    } else {
      EXPECT_EQ(Json::parse(r.out)["poll_after_seconds"], 600);
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "history.jsonl"));
  }
}

}  // namespace
}  // namespace kestrova
