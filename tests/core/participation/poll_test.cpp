// poll against fake coordination and MPC servers: the assignment's states, the schedule of
// the next poll and the failures; parse_time and the contact line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/poll.hpp"
#include "testkit/protocol_fixture.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeServer;
using test::Reply;

TEST(ParseTime, OffsetsLocalTimeAndFailures) {
  const double noon = FakeClock::kStart;
  EXPECT_EQ(parse_time("2024-05-01T12:00:00Z"), noon);
  EXPECT_EQ(parse_time("2024-05-01T12:00:00+00:00"), noon);
  EXPECT_EQ(parse_time("2024-05-01T14:00:00+02:00"), noon);
  EXPECT_EQ(parse_time("2024-05-01 12:00:00.25Z"), noon + 0.25);
  EXPECT_EQ(parse_time("2024-05-01T12:00Z"), noon);

  // Without an offset: the computer's local time (Central European Summer Time here).
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  EXPECT_EQ(parse_time("2024-05-01T12:00:00"), noon - 2 * 3600);
  EXPECT_EQ(parse_time("2024-05-01"), noon - 14 * 3600);
  EXPECT_EQ(parse_time("2024-01-15T12:00:00.5"), 1705320000.5 - 3600);
  saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
  ::tzset();

  for (const Json& bad : {Json(nullptr), Json(1714564800), Json("tomorrow"), Json(""),
                          Json("2024-13-01T00:00:00Z"), Json("2024-05-01T25:00:00Z")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(parse_time(bad), ReplyError);
  }
}

TEST(PollRules, IntervalAndContactSeconds) {
  EXPECT_EQ(poll_interval(Json{{"poll_after_seconds", 5}}), 15);
  EXPECT_EQ(poll_interval(Json{{"poll_after_seconds", 29.9}}), 29);
  EXPECT_EQ(poll_interval(Json{{"poll_after_seconds", "30"}}), 30);
  EXPECT_EQ(poll_interval(Json{{"poll_after_seconds", -10}}), 15);
  EXPECT_EQ(poll_interval(Json::object()), 60);
  EXPECT_THROW(poll_interval(Json{{"poll_after_seconds", nullptr}}), ReplyError);
  EXPECT_THROW(poll_interval(Json{{"poll_after_seconds", "29.9"}}), ReplyError);
  EXPECT_EQ(poll_interval(Json{{"poll_after_seconds", 365 * 86400}}), 365 * 86400);
  EXPECT_EQ(poll_interval(Json{{"poll_after_seconds", 365 * 86400 + 1}}), 365 * 86400);
  EXPECT_EQ(seconds_until(0, 1000), 0);
  EXPECT_EQ(seconds_until(1014.5, 1000), 14);
  EXPECT_EQ(seconds_until(1015.5, 1000), 16);
}

class PollTest : public test::ProtocolTest {
 protected:
  PollTest() {
    mpc.reply("/neocp.txt", Reply{200, "K24A00A 99 2024 05 01.5", "text/plain"});
    server.reply("/api/v1/report", Reply{200, R"({"accepted": true})"});
  }

  std::unique_ptr<Client> poll_client() {
    BuildSettings settings = BuildSettings::from_build();
    settings.mpc_url = mpc.url() + "/neocp.txt";
    settings.request_timeout = 5s;
    settings.update_timeout = 5s;
    settings.probe_timeout = 5s;
    auto client = make_client(server.url(), std::move(settings));
    client->update_config([](Config& c) {
      c.client_secret = "top-secret";
      c.language = "en";
    });
    return client;
  }

  static Json assignment(int id, const std::string& due, const std::string& expires,
                         Json token = "lease-secret") {
    return Json{{"lease_id", id},
                {"lease_token", std::move(token)},
                {"due_at", due},
                {"expires_at", expires}};
  }

  FakeServer server;
  FakeServer mpc;
};

TEST_F(PollTest, AssignmentStatesAndTheNextPoll) {
  const std::string later = "2024-05-01T13:00:00Z";
  struct Case {
    std::string name;
    Json pending;  // before the poll
    Json reply;
    std::optional<int> probed;  // lease_id of the assignment reported
    Json pending_after;
    double next_in = 60;
  };
  const Json waiting = assignment(1, "2024-05-01T12:30:00Z", later);
  const std::vector<Case> cases = {
      {"no lease token",
       waiting,
       Json{{"assignment", Json{{"lease_id", 2}, {"due_at", "2024-05-01T12:00:00Z"}}}},
       {},
       waiting},
      {"empty lease token",
       waiting,
       Json{{"assignment", assignment(2, "2024-05-01T12:00:00Z", later, "")}},
       {},
       waiting},
      {"a new lease replaces the pending one", waiting,
       Json{{"assignment", assignment(3, "2024-05-01T12:00:00Z", later)}}, 3, nullptr},
      {"due half a second ahead", nullptr,
       Json{{"assignment", assignment(4, "2024-05-01T12:00:00.5Z", later)}}, 4, nullptr},
      {"due one and a half seconds ahead",
       nullptr,
       Json{{"assignment", assignment(5, "2024-05-01T12:00:01.5Z", later)}},
       {},
       assignment(5, "2024-05-01T12:00:01.5Z", later)},
      {"expired",
       assignment(6, "2024-05-01T12:30:00Z", "2024-05-01T11:59:59Z"),
       Json::object(),
       {},
       nullptr},
      {"due and expired",
       nullptr,
       Json{{"assignment", assignment(7, "2024-05-01T11:00:00Z", "2024-05-01T11:59:59.5Z")}},
       {},
       nullptr},
      {"expiry equal to now", nullptr,
       Json{{"assignment", assignment(8, "2024-05-01T11:00:00Z", "2024-05-01T12:00:00Z")}}, 8,
       nullptr},
      {"poll_after_seconds 5", nullptr, Json{{"poll_after_seconds", 5}}, {}, nullptr, 15},
      {"poll_after_seconds 29.9", nullptr, Json{{"poll_after_seconds", 29.9}}, {}, nullptr, 29},
      {"poll_after_seconds \"30\"", nullptr, Json{{"poll_after_seconds", "30"}}, {}, nullptr, 30},
      {"poll_after_seconds -10", nullptr, Json{{"poll_after_seconds", -10}}, {}, nullptr, 15},
      // Longer than a day is honoured; numbers past any real pause wait the longest.
      {"poll_after_seconds two days",
       nullptr,
       Json{{"poll_after_seconds", 172800}},
       {},
       nullptr,
       172800},
      {"poll_after_seconds 1e19",
       nullptr,
       Json{{"poll_after_seconds", 1e19}},
       {},
       nullptr,
       POLL_MAX_INTERVAL},
      {"poll_after_seconds 1e300",
       nullptr,
       Json{{"poll_after_seconds", 1e300}},
       {},
       nullptr,
       POLL_MAX_INTERVAL},
      {"poll_after_seconds 2^63",
       nullptr,
       Json{{"poll_after_seconds", 9223372036854775808ULL}},
       {},
       nullptr,
       POLL_MAX_INTERVAL},
      {"poll_after_seconds \"2^63\"",
       nullptr,
       Json{{"poll_after_seconds", "9223372036854775808"}},
       {},
       nullptr,
       POLL_MAX_INTERVAL},
  };
  auto client = poll_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->update_config([&](Config& config) { config.pending_assignment = c.pending; });
    server.reply("/api/v1/poll", Reply{200, to_request_body(c.reply)});
    const std::size_t reports = server.count("/api/v1/report");
    const Json reply = client->poll();
    if (c.probed) {
      ASSERT_EQ(server.count("/api/v1/report"), reports + 1);
      EXPECT_EQ(Json::parse(server.requests().back().body)["lease_id"], *c.probed);
      EXPECT_EQ(reply["probe_result"]["lease_id"], *c.probed);
      EXPECT_EQ(reply["probe_result"]["status"], "up");
    } else {
      EXPECT_EQ(server.count("/api/v1/report"), reports);
      EXPECT_FALSE(reply.contains("probe_result"));
    }
    EXPECT_EQ(client->config().pending_assignment, c.pending_after);
    EXPECT_EQ(saved_config()["pending_assignment"], c.pending_after);
    EXPECT_EQ(client->config().next_poll_at, FakeClock::kStart + c.next_in);
  }
  // The poll body: the registration members with the stored secret as text.
  const Json body = Json::parse(server.requests().back().body);
  EXPECT_EQ(body["client_secret"], "top-secret");
}

TEST_F(PollTest, FailuresKeepTheAssignmentAndTheSchedule) {
  auto client = poll_client();
  const Json due = assignment(9, "2024-05-01T12:00:00Z", "2024-05-01T13:00:00Z");

  // A failing report leaves the assignment pending and next_poll_at unchanged.
  server.reply("/api/v1/poll", Reply{200, to_request_body(Json{{"assignment", due}})});
  server.reply("/api/v1/report", Reply{503, "{}"});
  EXPECT_THROW(client->poll(), HttpStatusError);
  EXPECT_EQ(client->config().pending_assignment, due);
  EXPECT_EQ(client->config().next_poll_at, 0);

  // The next poll reports again and clears it.
  server.reply("/api/v1/poll", Reply{200, "{}"});
  server.reply("/api/v1/report", Reply{200, "{}"});
  EXPECT_TRUE(client->poll().contains("probe_result"));
  EXPECT_TRUE(client->config().pending_assignment.is_null());

  // An unreadable time fails every poll while the assignment is pending.
  server.reply("/api/v1/poll",
               Reply{200, to_request_body(Json{{"assignment", assignment(10, "soon", "later")}})});
  EXPECT_THROW(client->poll(), ReplyError);
  server.reply("/api/v1/poll", Reply{200, "{}"});
  EXPECT_THROW(client->poll(), ReplyError);
  EXPECT_EQ(client->config().pending_assignment["lease_id"], 10);

  // An assignment that is no object, and a poll_after_seconds that cannot be converted.
  server.reply("/api/v1/poll", Reply{200, R"({"assignment": [1]})"});
  EXPECT_THROW(client->poll(), ReplyError);
  client->update_config([](Config& c) { c.pending_assignment = nullptr; });
  server.reply("/api/v1/poll", Reply{200, R"({"poll_after_seconds": null})"});
  const double before = client->config().next_poll_at;
  EXPECT_THROW(client->poll(), ReplyError);
  EXPECT_EQ(client->config().next_poll_at, before);
}

TEST_F(PollTest, RegistersFirstWhenNoSecretIsStored) {
  auto client = poll_client();
  client->update_config([](Config& c) { c.client_secret.clear(); });
  server.reply("/api/v1/register", Reply{200, R"({"eligible": false})"});
  server.reply("/api/v1/poll", Reply{200, "{}"});
  client->poll();
  ASSERT_EQ(server.count("/api/v1/register"), 1u);
  EXPECT_EQ(Json::parse(server.requests().back().body)["client_secret"], "");
}

TEST_F(PollTest, ContactLine) {
  auto client = poll_client();
  EXPECT_EQ(client->contact_text(), "Server last reached: – · next message in 0 s");
  client->update_config([](Config& c) {
    c.next_poll_at = FakeClock::kStart + 15.5;
    c.last_server_contact_at = "2024-05-01T11:59:00+00:00";
  });
  EXPECT_EQ(client->contact_text(),
            "Server last reached: 2024-05-01 11:59:00 UTC · next message in 16 s");
}

}  // namespace
}  // namespace kestrova
