// Replies a hostile or broken coordination server can send: nested without end, too large to
// store, dripping, redirecting elsewhere, echoing secrets, asking for absurd waits. Each one
// fails clearly (a server_error event) or is tamed, and nothing unsafe is stored.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/poll.hpp"
#include "kestrova/core/participation/registration.hpp"
#include "kestrova/core/probe/probe.hpp"
#include "kestrova/core/state/secrets.hpp"
#include "kestrova/text/json_limits.hpp"
#include "testkit/protocol_fixture.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

std::string nested_array(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Sends `body` one byte every `pause`, so that no single wait for data is long.
test::Handler drip(std::string body, std::chrono::milliseconds pause) {
  return [body, pause](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/json", [body, pause](std::size_t offset, httplib::DataSink& sink) {
          std::this_thread::sleep_for(pause);
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          return sink.write(body.data() + offset, 1);
        });
  };
}

class HostileReplyTest : public test::ProtocolTest {};

TEST_F(HostileReplyTest, EachHostileReplyFailsClearlyAndStoresNothing) {
  const std::string huge_text(MAX_CONFIG_BYTES, 'x');
  struct Case {
    std::string name;
    std::string path;
    std::function<void(FakeServer&, FakeServer&)> setup;  // the server, another origin
    FailureKind kind;                                     // of the failure
    std::string logged;                                   // its name in the event
    bool contact_stored;  // the reply came and parsed: the contact time is saved
  };
  const std::vector<Case> cases = {
      {"nested 30000 levels deep", "/api/v1/register",
       [](FakeServer& s, FakeServer&) {
         s.reply("/api/v1/register",
                 Reply{200, R"({"client_secret": "s", "x": )" + nested_array(30000) + "}"});
       },
       FailureKind::malformed_reply, "malformed_reply", false},
      {"one level past the bound", "/api/v1/poll",
       [](FakeServer& s, FakeServer&) {
         s.reply("/api/v1/poll", Reply{200, "{\"x\": " + nested_array(MAX_REPLY_DEPTH) + "}"});
       },
       FailureKind::malformed_reply, "malformed_reply", false},
      {"a member that would swell config.json", "/api/v1/register",
       [&](FakeServer& s, FakeServer&) {
         s.reply(
             "/api/v1/register",
             Reply{200, R"({"client_secret": "s", "viewer_grace_until": ")" + huge_text + "\"}"});
       },
       FailureKind::reply_too_large, "reply_too_large", true},
      {"an assignment that would swell config.json", "/api/v1/poll",
       [&](FakeServer& s, FakeServer&) {
         s.reply("/api/v1/poll",
                 Reply{200, R"({"assignment": {"lease_token": "t", "x": ")" + huge_text + "\"}}"});
       },
       FailureKind::reply_too_large, "reply_too_large", true},
      {"a client secret past its bound", "/api/v1/register",
       [](FakeServer& s, FakeServer&) {
         s.reply("/api/v1/register",
                 Reply{200, R"({"client_secret": ")" + std::string(MAX_SECRET_BYTES + 1, 's') +
                                R"(", "viewer_grace_until": "late"})"});
       },
       FailureKind::malformed_reply, "malformed_reply", true},
      {"a lease token past its bound", "/api/v1/poll",
       [](FakeServer& s, FakeServer&) {
         s.reply("/api/v1/poll",
                 Reply{200, R"({"viewer_grace_until": "late", "assignment": {"lease_token": ")" +
                                std::string(MAX_SECRET_BYTES + 1, 't') + "\"}}"});
       },
       FailureKind::malformed_reply, "malformed_reply", true},
      {"a lease token that is no text, past the bound", "/api/v1/poll",
       [](FakeServer& s, FakeServer&) {
         s.reply("/api/v1/poll", Reply{200, R"({"assignment": {"lease_token": [")" +
                                                std::string(MAX_SECRET_BYTES, 't') + "\"]}}"});
       },
       FailureKind::malformed_reply, "malformed_reply", true},
      {"a body dripping past the deadline", "/api/v1/poll",
       [](FakeServer& s, FakeServer&) {
         s.handle("/api/v1/poll", drip(R"({"poll_after_seconds": 30})", 400ms));
       },
       FailureKind::timeout, "timeout", false},
      {"a redirect to another port", "/api/v1/register",
       [](FakeServer& s, FakeServer& other) {
         s.handle("/api/v1/register", [&other](const httplib::Request&, httplib::Response& r) {
           r.status = 307;
           r.set_header("Location", other.url() + "/api/v1/register");
         });
       },
       FailureKind::redirect_refused, "redirect_refused", false},
      {"a redirect to another host name", "/api/v1/poll",
       [](FakeServer& s, FakeServer&) {
         s.handle("/api/v1/poll", [&s](const httplib::Request&, httplib::Response& r) {
           r.status = 308;
           r.set_header("Location",
                        "http://localhost:" + std::to_string(s.port()) + "/api/v1/poll");
         });
       },
       FailureKind::redirect_refused, "redirect_refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox fresh;  // a data directory of its own
    FakeServer server;
    FakeServer other;
    other.reply(c.path, Reply{200, R"({"client_secret": "elsewhere"})"});
    c.setup(server, other);
    auto client = make_client(server.url(), 1s, 2s);
    client->update_config([](Config& config) { config.client_secret = "top-secret"; });
    const Config before = client->config();

    const auto started = std::chrono::steady_clock::now();
    try {
      if (c.path == "/api/v1/register") {
        client->register_();
      } else {
        client->poll();
      }
      ADD_FAILURE() << "no failure";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    } catch (const ReplyError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    const auto failures = test::events_named(fresh.data_dir() / "client.log.jsonl", "server_error");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["path"], c.path);
    EXPECT_EQ(failures[0]["error"], c.logged);

    const Json saved = Json::parse(test::slurp(fresh.config_path()));
    EXPECT_LT(test::slurp(fresh.config_path()).size(), 10000u);
    EXPECT_EQ(saved["client_secret"], "top-secret");
    EXPECT_EQ(saved["viewer_grace_until"], before.viewer_grace_until);
    EXPECT_TRUE(saved["pending_assignment"].is_null());
    EXPECT_EQ(saved["last_server_contact_at"].is_string(), c.contact_stored);
    EXPECT_EQ(other.requests().size(), 0u) << "a request reached another origin";
  }
}

TEST_F(HostileReplyTest, RedirectsWithinTheOriginAreFollowedWithTheBody) {
  FakeServer server;
  server.handle("/api/v1/register", [](const httplib::Request&, httplib::Response& r) {
    r.status = 307;
    r.set_header("Location", "/api/v2/register");
  });
  server.reply("/api/v2/register", Reply{200, R"({"client_secret": "new"})"});
  auto client = make_client(server.url());
  client->register_();
  EXPECT_EQ(client->config().client_secret, "new");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/api/v2/register");
  EXPECT_NE(requests[1].body.find("installation_id"), std::string::npos);
}

TEST_F(HostileReplyTest, AWaitForDataEndsWithinASecondOfItsTimeOut) {
  // Three bytes, then nothing: the wait after them is the one that counts.
  FakeServer server;
  server.handle("/api/v1/status", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/json",
                                          [](std::size_t offset, httplib::DataSink& sink) {
                                            if (offset == 0) return sink.write("{\"a", 3);
                                            std::this_thread::sleep_for(100ms);
                                            return sink.is_writable();
                                          });
  });
  auto client = make_client(server.url(), 2s);
  client->update_config([](Config& config) { config.viewer_allowed = true; });
  const auto started = std::chrono::steady_clock::now();
  try {
    client->status();
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), FailureKind::timeout) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
}

TEST_F(HostileReplyTest, SecretsEchoedBackReachNoFileAndNoOutput) {
  const Json echo = Json::parse(R"({"accepted": true, "client_secret": "top-secret",
      "deep": [{"x": {"lease_token": "lease-secret", "keep": 1}}]})");
  Json report = Json::object();
  report["installation_id"] = "id";
  report["client_secret"] = "top-secret";
  report["lease_token"] = "lease-secret";
  const Json record = history_record(report, echo);
  EXPECT_EQ(record, Json::parse(R"({"installation_id": "id", "server_response":
      {"accepted": true, "deep": [{"x": {"keep": 1}}]}})"));

  // The same through a registration whose reply carries the secrets inside logged fields.
  FakeServer server;
  server.reply("/api/v1/register", Reply{200, R"({"client_secret": "new-secret",
                             "eligible": {"client_secret": "new-secret"},
                             "messages_10d": 3})"});
  auto client = make_client(server.url());
  client->register_();
  const auto registered = events("registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["eligible"], Json::object());
  EXPECT_EQ(test::slurp(sandbox.data_dir() / "client.log.jsonl").find("new-secret"),
            std::string::npos);
}

TEST_F(HostileReplyTest, AProbeThatDripsEndsAtItsDeadlineAsATimeOutRow) {
  FakeServer mpc;
  mpc.handle("/neocp.txt", drip(std::string(1000, 'x'), 200ms));
  const auto started = std::chrono::steady_clock::now();
  const ProbeOutcome outcome = download_and_judge(mpc.url() + "/neocp.txt", "probe", 1s, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(outcome.up);
  EXPECT_EQ(outcome.error_class, FailureKind::timeout);
  EXPECT_EQ(outcome.error_detail, "The exchange took longer than 2 seconds");
}

TEST(PollWaitRules, EveryWaitStaysBetweenFifteenSecondsAndOneYear) {
  EXPECT_EQ(poll_interval(Json{{"poll_after_seconds", 99999999999LL}}), POLL_MAX_INTERVAL);
  EXPECT_EQ(poll_interval(Json{{"poll_after_seconds", -1e300}}), POLL_MIN_INTERVAL);
  EXPECT_EQ(poll_interval(Json{{"poll_after_seconds", "-9223372036854775808"}}), POLL_MIN_INTERVAL);
  EXPECT_EQ(poll_wait(1e300, 1000), POLL_MAX_INTERVAL);
  EXPECT_EQ(poll_wait(-1e300, 1000), POLL_MIN_INTERVAL);
  EXPECT_EQ(poll_wait(std::numeric_limits<double>::quiet_NaN(), 1000), POLL_MIN_INTERVAL);
  EXPECT_EQ(poll_wait(1100, 1000), 100);
  EXPECT_EQ(seconds_until(1e300, 0), 9000000000000000000);
  EXPECT_EQ(seconds_until(std::numeric_limits<double>::quiet_NaN(), 0), 0);
}

}  // namespace
}  // namespace kestrova
