// The lines that `run` and `location browser` write for a person watching the terminal:
// only when standard error is a terminal (a pseudo-terminal here), in the stored language,
// and never on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/text/json_forms.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/fakes.hpp"
#include "testkit/opener.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::FakeServer;
using test::ProcessResult;
using test::Reply;

class TerminalProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = sandbox.home() / "bin";
    test::install_recording_opener(bin);
    path = bin.string() + ":/usr/bin:/bin";
    server.reply("/api/v1/register", Reply{200, R"({"client_secret": "s", "eligible": true})"});
    // An assignment already due: the check runs in this poll.
    server.reply("/api/v1/poll", Reply{200, R"({"poll_after_seconds": 40, "assignment": {
                             "lease_id": 9, "lease_token": "t", "due_at": "2000-01-01T00:00:00Z",
                             "expires_at": "2999-01-01T00:00:00Z"}})"});
    server.reply("/api/v1/report", Reply{200, R"({"accepted": true})"});
  }

  // `kestrova` with standard error on a terminal, or on a pipe; the NEOCP download goes to a
  // proxy address on the loopback where nothing listens, so it fails at once.
  ProcessResult kestrova(const std::vector<std::string>& args, bool terminal,
                         const std::string& time_limit = "") {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    options.env["PATH"] = path;
    options.env["https_proxy"] = "http://127.0.0.1:9";
    options.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
    options.env["no_proxy"] = "127.0.0.1";
    options.env["NO_PROXY"] = "127.0.0.1";
    std::vector<std::string> all;
    if (terminal) all = {std::string(KESTROVA_TEST_SOURCE_DIR) + "/stand_ins/on_terminal.py"};
    // Ctrl+C after the time limit, for the commands that wait.
    if (!time_limit.empty()) {
      all.insert(all.end(), {"timeout", "--preserve-status", "-s", "INT", time_limit});
    }
    all.insert(all.end(), {test::built_program("kestrova").string(), "--server", server.url()});
    all.insert(all.end(), args.begin(), args.end());
    if (terminal) return test::run_process("/usr/bin/python3", all, options);
    const std::string program = all.front();
    all.erase(all.begin());
    return test::run_process(program == "timeout" ? "/usr/bin/timeout" : program, all, options);
  }

  test::Sandbox sandbox;
  FakeServer server;
  std::string path;
};

TEST_F(TerminalProgressTest, RunTellsEachStepOnTheTerminalInTheStoredLanguage) {
  ASSERT_EQ(kestrova({"language", "en"}, false).status, 0);
  const ProcessResult r = kestrova({"run", "--once"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output is the poll reply and nothing else.
  const Json reply = Json::parse(r.out);
  EXPECT_EQ(reply["probe_result"]["status"], "down");
  const std::string ms = std::to_string(reply["probe_result"]["latency_ms"].get<std::int64_t>());
  EXPECT_EQ(r.err,
            "Registered with the coordination server.\n"
            "Check assignment received, due at 2000-01-01 00:00:00 UTC.\n"
            "Checking the NEOCP list \u2026\n"
            "NEOCP list not reachable (" +
                reply["probe_result"]["error_class"].get<std::string>() + ", " + ms +
                " ms); report sent.\n");

  // A new assignment, not yet due, is told once; then the wait before the next poll.
  server.reply("/api/v1/poll", Reply{200, R"({"poll_after_seconds": 40, "assignment": {
                           "lease_id": 9, "lease_token": "t", "due_at": "2999-01-01T00:00:00Z",
                           "expires_at": "2999-01-02T00:00:00Z"}})"});
  ASSERT_EQ(kestrova({"language", "de"}, false).status, 0);
  const ProcessResult waiting = kestrova({"run"}, true, "3");
  EXPECT_EQ(waiting.status, 130) << waiting.err;
  EXPECT_EQ(waiting.err,
            "Prüfzuweisung erhalten, fällig um 2999-01-01 00:00:00 UTC.\n"
            "Nächste Abfrage in 40 s.\n");
  const ProcessResult again = kestrova({"run"}, true, "2");
  EXPECT_EQ(again.err, "Nächste Abfrage in 40 s.\n");
}

// A server that refuses every registration: the first poll makes a new installation ID and
// says so, since the server's count starts again; the next poll keeps it and fails alike.
TEST_F(TerminalProgressTest, AReplacedIdentityIsToldOnce) {
  ASSERT_EQ(kestrova({"language", "en"}, false).status, 0);
  server.reply("/api/v1/register", Reply{401, R"({"error": "unauthenticated"})"});
  const ProcessResult first = kestrova({"poll"}, true);
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, "");
  EXPECT_TRUE(first.err.starts_with(
      "New installation ID: the server refused the previous one, whose client secret was lost. "
      "The count of presence messages within ten days starts again.\n"
      "Error: "))
      << first.err;
  const ProcessResult again = kestrova({"poll"}, true);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("Error: ")) << again.err;
  EXPECT_EQ(server.count("/api/v1/register"), 3u);
}

TEST_F(TerminalProgressTest, NothingExtraWhenStandardErrorIsNoTerminal) {
  const ProcessResult r = kestrova({"run", "--once"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Json::parse(r.out).contains("probe_result"));
  const ProcessResult browser = kestrova({"location", "browser"}, false, "2");
  EXPECT_EQ(browser.status, 130);
  EXPECT_EQ(browser.err, "");
  EXPECT_EQ(browser.out, "");
}

TEST_F(TerminalProgressTest, LocationBrowserNamesTheAddressAndTheWait) {
  ASSERT_EQ(kestrova({"language", "en"}, false).status, 0);
  const ProcessResult r = kestrova({"location", "browser"}, true, "2");
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "");
  const std::string prefix = "Location page opened: http://127.0.0.1:";
  ASSERT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "/ \u2013 if no browser opens, open this address by hand. Waiting up to 180 s.\n"))
      << r.err;
}

}  // namespace
}  // namespace kestrova
