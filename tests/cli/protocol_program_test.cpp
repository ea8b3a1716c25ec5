// The register, status and map sub-commands as whole processes against a fake server, with
// a recording xdg-open first on the search path.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "kestrova/core/json_forms.hpp"
#include "support/fake_server.hpp"
#include "support/fakes.hpp"
#include "support/sandbox.hpp"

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
    std::filesystem::create_directories(bin);
    record = sandbox.home() / "opened.txt";
    test::spit(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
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

}  // namespace
}  // namespace kestrova
