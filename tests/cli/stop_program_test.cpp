// Ctrl+C and a termination request to `kestrova run`, while it waits between polls and while
// a poll request waits for a server that holds its reply, and to `kestrova stats` while it
// reads the history: the program ends at once, prints nothing more, and stores nothing of the
// cut request. Ctrl+C ends it with status 130; a termination request ends it by the signal
// itself after the same clean-up (a shell shows 143), as a program that does not handle the
// signal would end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kestrova/core/history/history.hpp"
#include "kestrova/text/json_forms.hpp"
#include "support/fake_server.hpp"
#include "support/fakes.hpp"
#include "support/sandbox.hpp"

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

// The history is a FIFO that the test writes: the signal goes out before the records, so
// the reading meets it with records to go and a history that has not ended (the test holds
// the FIFO open until the program is gone). Without a look at the request in the reading the
// program would wait there for the rest and never end.
TEST(StopProgram, StatsEndsOnASignalInTheMiddleOfTheHistory) {
  std::string records;
  while (records.size() <= 2 * HISTORY_READ_CHUNK) {
    records += "{\"status\":\"up\",\"checked_at\":\"2024-05-01T10:00:00+00:00\"}\n";
  }
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    test::Sandbox sandbox;
    std::filesystem::create_directories(sandbox.data_dir());
    const std::filesystem::path history = sandbox.data_dir() / "history.jsonl";
    ASSERT_EQ(::mkfifo(history.c_str(), 0600), 0) << std::strerror(errno);
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    test::Child stats(test::built_program("kestrova"), {"stats"}, options);
    // The writing end opens (without waiting) once the program has the reading end open.
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {
      fd = ::open(history.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    stats.send_signal(signal);

    // Once the program has ended, a write fails (with SIGPIPE ignored for the while).
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    for (std::size_t at = 0; at < records.size();) {
      const ssize_t n = ::write(fd, records.data() + at, records.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    const ProcessResult r = stats.wait(20s);
    ::close(fd);
    ::sigaction(SIGPIPE, &before, nullptr);

    EXPECT_FALSE(r.timed_out);
    if (signal == SIGINT) {
      EXPECT_EQ(r.status, 130);
    } else {
      EXPECT_EQ(r.signal, SIGTERM);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kestrova
