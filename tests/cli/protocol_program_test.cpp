// The register, status and map sub-commands as whole processes against a fake server, with
// a recording xdg-open first on the search path.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "kestrova/text/json_forms.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/fakes.hpp"
#include "testkit/opener.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::ProcessResult;
using test::Reply;
using test::slurp;

class ProtocolProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = sandbox.home() / "bin";
    record = test::install_recording_opener(bin);
    sandbox.set_env("PATH", bin.string() + ":/usr/bin:/bin");
    server.reply("/api/v1/register",
                 Reply{200, R"({"client_secret": "very-secret", "eligible": true,
                               "messages_10d": 10, "assignment": {"lease_token": "lease-secret",
                               "lease_id": 7}})"});
    server.reply("/api/v1/status", Reply{200, R"({"status": "up", "reporting_stations": 3})"});
    server.reply("/api/v1/viewer-token",
                 Reply{200, R"({"access_token": "tk+/=", "expires_at": "2024-05-01T12:10:00Z"})"});
  }

  ProcessResult kestrova(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    options.env["PATH"] = std::getenv("PATH");
    std::vector<std::string> all = {"--server", server.url()};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_process(test::built_program("kestrova"), all, options);
  }

  std::string opened() {
    for (int i = 0; i < 300 && !std::filesystem::exists(record); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    return std::filesystem::exists(record) ? slurp(record) : "";
  }

  std::string log_text() { return slurp(sandbox.data_dir() / "client.log.jsonl"); }

  test::Sandbox sandbox;
  FakeServer server;
  std::filesystem::path record;
};

TEST_F(ProtocolProgramTest, RegisterPrintsTheReplyWithoutSecrets) {
  const ProcessResult r = kestrova({"register"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"eligible\": true,\n"
            "  \"messages_10d\": 10,\n"
            "  \"assignment\": {\n"
            "    \"lease_id\": 7\n"
            "  }\n"
            "}\n");
  const Json config = Json::parse(slurp(sandbox.config_path()));
  EXPECT_EQ(config["client_secret"], "very-secret");
  EXPECT_EQ(config["eligible"], true);
  const std::string log = log_text();
  EXPECT_NE(log.find("\"event\":\"registered\""), std::string::npos);
  EXPECT_EQ(log.find("very-secret"), std::string::npos);
  EXPECT_EQ(log.find("lease-secret"), std::string::npos);
}

TEST_F(ProtocolProgramTest, StatusPrintsThePublicStatusOrRefusesWithoutARequest) {
  ProcessResult r = kestrova({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"status\": \"up\",\n  \"reporting_stations\": 3\n}\n");

  server.reply("/api/v1/register",
               Reply{200, R"({"client_secret": "s", "viewer_allowed": false})"});
  ASSERT_EQ(kestrova({"register"}).status, 0);
  r = kestrova({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Status access is not enabled yet: after the first day, ten presence messages "
            "within ten days are required.\n");
  EXPECT_EQ(server.count("/api/v1/status"), 1u);
}

TEST_F(ProtocolProgramTest, MapOpensTheAddressOnceAMinute) {
  ProcessResult r = kestrova({"map"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string address =
      server.url() + "/map.html#access=tk%2B%2F%3D&expires=2024-05-01T12%3A10%3A00Z";
  EXPECT_EQ(r.out, address + "\n");
  EXPECT_EQ(opened(), address + "\n");
  EXPECT_EQ(server.count("/api/v1/register"), 1u);

  r = kestrova({"map"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: The map can be reloaded at most once per minute.\n");
  EXPECT_EQ(server.count("/api/v1/viewer-token"), 1u);

  const std::string log = log_text();
  EXPECT_EQ(log.find("very-secret"), std::string::npos);
}

TEST_F(ProtocolProgramTest, AnUnreachableServerEndsWithStatusOneAndAnEvent) {
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  const ProcessResult r = test::run_process(
      test::built_program("kestrova"),
      {"--server", "http://127.0.0.1:" + std::to_string(test::closed_port()), "status"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Failed to connect to 127.0.0.1")) << r.err;
  const auto events = test::events_named(sandbox.data_dir() / "client.log.jsonl", "server_error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["path"], "/api/v1/status");
  EXPECT_EQ(events[0]["error"], "connection");
}

TEST_F(ProtocolProgramTest, HelpListsTheCommandsInOrder) {
  const ProcessResult r = kestrova({"--help"});
  ASSERT_EQ(r.status, 0);
  const auto at = [&](const std::string& text) { return r.out.find(text); };
  EXPECT_LT(at("Register and report presence"), at("Show public MPC status"));
  EXPECT_LT(at("Show public MPC status"), at("Open the public status map"));
  EXPECT_LT(at("Open the public status map"), at("Save language"));
}

// poll and run --once print the reply without the secrets; a failed poll ends run with
// status 1; Ctrl+C during run's wait ends it with 130 and nothing on standard error.
TEST_F(ProtocolProgramTest, PollAndRunPrintNoSecretAndEndAsTold) {
  server.reply("/api/v1/poll", Reply{200, R"({"poll_after_seconds": 5, "assignment": {"lease_id": 8,
                             "lease_token": "poll-lease-secret", "due_at": "2999-01-01T00:00:00Z",
                             "expires_at": "2999-01-02T00:00:00Z"}})"});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"poll"}, std::vector<std::string>{"run", "--once"}}) {
    SCOPED_TRACE(args[0]);
    const ProcessResult r = kestrova(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    const Json printed = Json::parse(r.out);
    EXPECT_EQ(printed["assignment"]["lease_id"], 8);
    EXPECT_EQ(printed["assignment"]["due_at"], "2999-01-01T00:00:00Z");
  }
  EXPECT_EQ(server.count("/api/v1/poll"), 2u);
  EXPECT_EQ(server.count("/api/v1/register"), 1u);
  EXPECT_EQ(log_text().find("secret"), std::string::npos);

  // Ctrl+C during the wait of at least 15 seconds.
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  test::Child run(test::built_program("kestrova"), {"--server", server.url(), "run"}, options);
  ASSERT_TRUE(
      run.wait_for_output([](const std::string& out) { return out.ends_with("}\n"); }, 20s));
  std::this_thread::sleep_for(200ms);
  run.send_signal(SIGINT);
  const ProcessResult interrupted = run.wait(10s);
  EXPECT_EQ(interrupted.status, 130);
  EXPECT_EQ(interrupted.err, "");
  EXPECT_EQ(server.count("/api/v1/poll"), 3u);

  server.reply("/api/v1/poll", Reply{500, R"({"error": "down"})"});
  const ProcessResult failed = kestrova({"run"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("Error: HTTP Error 500")) << failed.err;
}

}  // namespace
}  // namespace kestrova
