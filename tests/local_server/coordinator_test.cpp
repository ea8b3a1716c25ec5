// The local coordination server's rules, in process: refusals that change nothing,
// registration, presence counting and access, assignments and their lease tokens, reports,
// the status, map tickets and the state across a restart.
#include "local_server/coordinator.hpp"

#include <gtest/gtest.h>

namespace kestrova::local_server {
namespace {

constexpr Seconds T0 = 1'700'000'000;
const std::string KEY = "test-key-0123456789abcdef";
const std::string ID_A = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string ID_B = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string presence(const std::string& id, const Json& secret, const std::string& mode = "ip") {
  return Json{{"installation_id", id}, {"client_secret", secret}, {"version", "0.1.7"},
              {"platform", "Linux"},   {"location_mode", mode},   {"location_cell", nullptr}}
      .dump();
}

Json report_body(const std::string& id, const std::string& secret, const Json& assignment,
                 const std::string& status = "up") {
  return Json{{"installation_id", id},
              {"client_secret", secret},
              {"lease_id", assignment["lease_id"]},
              {"lease_token", assignment["lease_token"]},
              {"status", status},
              {"checked_at", "2023-11-14T22:13:20+00:00"},
              {"latency_ms", 412},
              {"http_status", 200},
              {"bytes", 1000},
              {"content_sha256", std::string(64, 'a')},
              {"error_class", nullptr},
              {"error_detail", nullptr},
              {"location_cell", "52.551,13.434"}};
}

class CoordinatorTest : public ::testing::Test {
 protected:
  explicit CoordinatorTest(Seconds due_delay = 120)
      : server(Settings{KEY, 60, due_delay, "0.1.9"}) {}

  // Registers `id` at `now` and returns its secret.
  std::string enrol(const std::string& id, Seconds now = T0) {
    const Answer a = server.register_(presence(id, nullptr), now);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body["client_secret"].get<std::string>();
  }

  Answer poll(const std::string& id, const std::string& secret, Seconds now) {
    return server.poll(presence(id, secret), now);
  }

  Coordinator server;
};

TEST_F(CoordinatorTest, RefusedRequestsAnswerFourHundredsAndChangeNothing) {
  const std::string secret = enrol(ID_A);
  const Json good = report_body(ID_A, secret, poll(ID_A, secret, T0).body["assignment"]);
  const auto with = [&](const char* name, const Json& value) {
    Json body = good;
    body[name] = value;
    return body.dump();
  };
  const std::string lease_token = good["lease_token"];
  std::string flipped = lease_token;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    const char* endpoint;
    std::string body;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty body", "register", "", 400, "malformed_json"},
      {"array", "register", "[]", 400, "not_object"},
      {"invalid UTF-8", "register", "{\"version\": \"\xff\"}", 400, "malformed_json"},
      {"oversized", "register", std::string(MAX_BODY_BYTES + 1, ' ') + "{}", 413, "body_too_large"},
      {"no UUID", "register", presence("not-a-uuid", nullptr), 400, "invalid_member"},
      {"UUID in upper case", "register", presence("0F8FAD5B-D9CB-469F-A165-70867728950E", nullptr),
       400, "invalid_member"},
      {"unknown mode", "register", presence(ID_B, nullptr, "gps"), 400, "invalid_member"},
      {"missing member", "register", R"({"installation_id": ")" + ID_B + "\"}", 400,
       "missing_member"},
      {"known id, wrong secret", "register", presence(ID_A, "guess"), 401, "unauthenticated"},
      {"known id, no secret", "register", presence(ID_A, nullptr), 401, "unauthenticated"},
      {"poll, wrong secret", "poll", presence(ID_A, secret + "x"), 401, "unauthenticated"},
      {"poll, unknown id", "poll", presence(ID_B, secret), 401, "unauthenticated"},
      {"poll, null secret", "poll", presence(ID_A, nullptr), 400, "invalid_member"},
      {"report, wrong secret", "report", with("client_secret", "nope"), 401, "unauthenticated"},
      {"report, forged token", "report", with("lease_token", flipped), 403, "lease_invalid"},
      {"report, token of nothing", "report", with("lease_token", "abc.def"), 403, "lease_invalid"},
      {"report, other lease id", "report", with("lease_id", "other"), 403, "lease_not_yours"},
      {"report, unknown status", "report", with("status", "maybe"), 400, "invalid_member"},
      {"report, bytes over the limit", "report", with("bytes", 2000002), 400, "invalid_member"},
      {"report, fractional latency", "report", with("latency_ms", 1.5), 400, "invalid_member"},
      {"report, hash in upper case", "report", with("content_sha256", std::string(64, 'A')), 400,
       "invalid_member"},
      {"report, http status 1000", "report", with("http_status", 1000), 400, "invalid_member"},
      {"viewer token, wrong secret", "viewer-token",
       Json{{"installation_id", ID_A}, {"client_secret", "x"}}.dump(), 401, "unauthenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = server.state().dump();
    const std::string endpoint = c.endpoint;
    const Answer a = endpoint == "register" ? server.register_(c.body, T0 + 10)
                     : endpoint == "poll"   ? server.poll(c.body, T0 + 10)
                     : endpoint == "report" ? server.report(c.body, "127.0.0.0/24", T0 + 130)
                                            : server.viewer_token(c.body, T0 + 10);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body["error"], c.error);
    EXPECT_FALSE(a.changed);
    EXPECT_EQ(server.state().dump(), before);
  }
}

TEST_F(CoordinatorTest, RegistrationIssuesARandomSecretThatAKnownInstallationKeeps) {
  const std::string secret = enrol(ID_A);
  EXPECT_EQ(secret.size(), 43u);  // 32 random bytes
  EXPECT_NE(enrol(ID_B), secret);
  const Answer again = server.register_(presence(ID_A, secret), T0 + 5);
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(again.body.contains("client_secret"));
  EXPECT_EQ(again.body["messages_10d"], 0);
  EXPECT_EQ(again.body["viewer_allowed"], true);
  EXPECT_EQ(again.body["viewer_grace_until"], iso_time(T0 + GRACE_PERIOD));
  EXPECT_EQ(again.body["participation_expires_at"], nullptr);
  EXPECT_EQ(poll(ID_A, secret, T0 + 6).status, 200);
  // The state holds the secret's hash only.
  EXPECT_EQ(server.state().dump().find(secret), std::string::npos);
}

TEST_F(CoordinatorTest, PresenceMessagesCountOnceAMinuteWithinTenDays) {
  struct Case {
    const char* what;
    std::vector<Seconds> polls;  // offsets from the registration
    int messages;
    bool eligible;
    bool viewer_allowed;
    Seconds oldest;  // offset of the oldest counted message
  };
  std::vector<Seconds> ten;
  for (Seconds i = 0; i < 10; ++i) ten.push_back(i * 60);
  std::vector<Seconds> ten_then_late = ten;
  ten_then_late.push_back(GRACE_PERIOD + 100);
  std::vector<Seconds> ten_then_window = ten;
  ten_then_window.push_back(PRESENCE_WINDOW + 30);
  const std::vector<Case> cases = {
      {"closer than a minute", {0, 30, 59}, 1, false, true, 0},
      {"a minute apart", {0, 60, 120}, 3, false, true, 0},
      {"ten messages", ten, 10, true, true, 0},
      {"ten, the day after", ten_then_late, 11, true, true, 0},
      {"after the grace period", {0, 60, GRACE_PERIOD}, 3, false, false, 0},
      {"the oldest leaves the window", ten_then_window, 10, true, true, 60},
      {"all but one gone", {0, 60, PRESENCE_WINDOW + 600}, 1, false, false, PRESENCE_WINDOW + 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Coordinator fresh(Settings{KEY});
    const std::string secret =
        fresh.register_(presence(ID_A, nullptr), T0).body["client_secret"].get<std::string>();
    Json reply;
    for (const Seconds at : c.polls) reply = fresh.poll(presence(ID_A, secret), T0 + at).body;
    EXPECT_EQ(reply["messages_10d"], c.messages);
    EXPECT_EQ(reply["eligible"], c.eligible);
    EXPECT_EQ(reply["viewer_allowed"], c.viewer_allowed);
    EXPECT_EQ(reply["participation_expires_at"], iso_time(T0 + c.oldest + PRESENCE_WINDOW));
    EXPECT_EQ(reply["poll_after_seconds"], 60);
  }
}

TEST_F(CoordinatorTest, AnAssignmentAtMostEveryFiveMinutesAndEachLeaseReportedOnce) {
  const std::string secret = enrol(ID_A);
  const Json first = poll(ID_A, secret, T0).body["assignment"];
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["due_at"], iso_time(T0 + 120));
  EXPECT_EQ(first["expires_at"], iso_time(T0 + 120 + LEASE_LIFETIME));
  // Until it is reported, every poll repeats the same assignment.
  EXPECT_EQ(poll(ID_A, secret, T0 + 60).body["assignment"], first);

  const std::string body = report_body(ID_A, secret, first).dump();
  EXPECT_EQ(server.report(body, "p", T0 + 114).status, 409);  // not due yet
  const Answer accepted = server.report(body, "p", T0 + 115);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body["accepted"], true);
  const Answer replay = server.report(body, "p", T0 + 116);
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(replay.body["error"], "lease_used");

  EXPECT_FALSE(poll(ID_A, secret, T0 + ASSIGNMENT_SPACING - 1).body.contains("assignment"));
  const Json second = poll(ID_A, secret, T0 + ASSIGNMENT_SPACING).body["assignment"];
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second["lease_id"], first["lease_id"]);

  // A lease reported after its expiry is refused; the next one comes five minutes after it.
  const Seconds late = T0 + ASSIGNMENT_SPACING + 120 + LEASE_LIFETIME + 1;
  const Answer expired = server.report(report_body(ID_A, secret, second).dump(), "p", late);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body["error"], "lease_expired");
  EXPECT_NE(poll(ID_A, secret, late).body["assignment"]["lease_id"], second["lease_id"]);
}

TEST_F(CoordinatorTest, ALeaseServesOnlyItsOwnerAndOnlyAsALease) {
  const std::string a = enrol(ID_A);
  const std::string b = enrol(ID_B);
  const Json lease_a = poll(ID_A, a, T0).body["assignment"];
  Json stolen = report_body(ID_B, b, lease_a);
  EXPECT_EQ(server.report(stolen.dump(), "p", T0 + 120).body["error"], "lease_not_yours");

  // A map ticket is signed with the same key but for another purpose.
  const Json ticket =
      server.viewer_token(Json{{"installation_id", ID_A}, {"client_secret", a}}.dump(), T0 + 1)
          .body;
  Json posing = report_body(ID_A, a, lease_a);
  posing["lease_token"] = ticket["access_token"];
  EXPECT_EQ(server.report(posing.dump(), "p", T0 + 120).body["error"], "lease_invalid");
  EXPECT_EQ(server.map_data(lease_a["lease_token"].get<std::string>(), T0 + 2).status, 401);

  // A server with another key accepts none of these tokens.
  Coordinator other(Settings{"a-completely-different-key"});
  other.restore(server.state());
  EXPECT_EQ(other.report(report_body(ID_A, a, lease_a).dump(), "p", T0 + 120).body["error"],
            "lease_invalid");
  EXPECT_EQ(server.report(report_body(ID_A, a, lease_a).dump(), "p", T0 + 120).status, 200);
}

class ServerStatusTest : public CoordinatorTest {
 protected:
  ServerStatusTest() : CoordinatorTest(0) {}
};

TEST_F(ServerStatusTest, TheLatestFreshReportOfEachStationMakesTheStatus) {
  struct Station {
    const char* status;
    const char* provider;
    Seconds age;  // seconds before the status is asked for
  };
  struct Case {
    const char* what;
    std::vector<Station> stations;
    const char* status;
    bool disagreement;
    int stations_count, providers, up, down;
  };
  const std::vector<Case> cases = {
      {"no reports", {}, "unknown", false, 0, 0, 0, 0},
      {"one up", {{"up", "a", 10}}, "up", false, 1, 1, 1, 0},
      {"all down", {{"down", "a", 10}, {"down", "b", 10}}, "down", false, 2, 2, 0, 2},
      {"majority up",
       {{"up", "a", 10}, {"up", "a", 10}, {"down", "b", 10}},
       "up",
       true,
       3,
       2,
       2,
       1},
      {"a tie counts as down", {{"up", "a", 10}, {"down", "b", 10}}, "down", true, 2, 2, 1, 1},
      {"an hour old is left out",
       {{"up", "a", 10}, {"down", "b", REPORT_FRESHNESS + 1}},
       "up",
       false,
       1,
       1,
       1,
       0},
  };
  const std::vector<std::string> ids = {ID_A, ID_B, "16fd2706-8baf-433b-82eb-8c7fada847da"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Coordinator fresh(Settings{KEY, 60, 0});
    const Seconds now = T0 + 2 * REPORT_FRESHNESS;
    for (std::size_t i = 0; i < c.stations.size(); ++i) {
      const Station& s = c.stations[i];
      const Seconds at = now - s.age;
      const std::string secret =
          fresh.register_(presence(ids[i], nullptr), at).body["client_secret"].get<std::string>();
      const Json assignment = fresh.poll(presence(ids[i], secret), at).body["assignment"];
      ASSERT_EQ(
          fresh.report(report_body(ids[i], secret, assignment, s.status).dump(), s.provider, at)
              .status,
          200);
    }
    const Json status = fresh.status(now).body;
    EXPECT_EQ(status["status"], c.status);
    EXPECT_EQ(status["regional_disagreement"], c.disagreement);
    EXPECT_EQ(status["reporting_stations"], c.stations_count);
    EXPECT_EQ(status["reporting_providers"], c.providers);
    EXPECT_EQ(status["up_stations"], c.up);
    EXPECT_EQ(status["down_stations"], c.down);
  }
}

TEST_F(CoordinatorTest, MapTicketsOnlyWhileViewingIsEarnedAndAtMostOnceAMinute) {
  const std::string secret = enrol(ID_A);
  const std::string body = Json{{"installation_id", ID_A}, {"client_secret", secret}}.dump();
  const Answer first = server.viewer_token(body, T0 + 10);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string ticket = first.body["access_token"];
  EXPECT_LE(ticket.size(), 512u);
  EXPECT_EQ(first.body["expires_at"], iso_time(T0 + 10 + TICKET_LIFETIME));
  EXPECT_EQ(first.body["viewer_allowed"], true);

  const Answer soon = server.viewer_token(body, T0 + 69);
  EXPECT_EQ(soon.status, 429);
  EXPECT_FALSE(soon.changed);
  EXPECT_EQ(server.viewer_token(body, T0 + 70).status, 200);

  const Answer data = server.map_data(ticket, T0 + 10 + TICKET_LIFETIME);
  ASSERT_EQ(data.status, 200) << data.body;
  EXPECT_EQ(data.body["status"]["status"], "unknown");
  EXPECT_EQ(server.map_data(ticket, T0 + 11 + TICKET_LIFETIME).body["error"], "ticket_expired");
  std::string tampered = ticket;
  tampered[3] = tampered[3] == 'x' ? 'y' : 'x';
  EXPECT_EQ(server.map_data(tampered, T0 + 20).body["error"], "ticket_invalid");
  EXPECT_EQ(server.map_data("", T0 + 20).status, 401);

  // After the first day without ten messages, no ticket.
  const Answer locked = server.viewer_token(body, T0 + GRACE_PERIOD);
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body["error"], "viewer_not_allowed");
}

TEST_F(CoordinatorTest, TheStateSurvivesARestartWithTheSameKey) {
  const std::string secret = enrol(ID_A);
  const Json lease = poll(ID_A, secret, T0).body["assignment"];
  const std::string report = report_body(ID_A, secret, lease).dump();
  ASSERT_EQ(server.report(report, "p", T0 + 120).status, 200);

  Coordinator restarted(Settings{KEY});
  restarted.restore(Json::parse(server.state().dump()));
  EXPECT_EQ(restarted.state(), server.state());
  EXPECT_EQ(restarted.poll(presence(ID_A, secret), T0 + 200).status, 200);
  EXPECT_EQ(restarted.report(report, "p", T0 + 201).body["error"], "lease_used");
  EXPECT_EQ(restarted.status(T0 + 202).body["up_stations"], 1);

  const std::string before = restarted.state().dump();
  for (const char* bad : {R"([])", R"({"format": 2})",
                          R"({"format": 1, "installations": {"x": {}}, "used_leases": {},
                              "reports": {}})",
                          R"({"format": 1, "installations": {}, "used_leases": {"a": "b"},
                              "reports": {}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(restarted.restore(Json::parse(bad)), std::runtime_error);
    EXPECT_EQ(restarted.state().dump(), before);
  }
}

// A state file is read as untrusted input: each stored time, text and count is checked for
// its type and range, and the first value that fails is named. (Times out of range would
// otherwise be cast out of range or overflow in the sums that the rules form with them.)
TEST_F(CoordinatorTest, AStateWithAValueOfTheWrongTypeOrRangeIsRefusedAndNamed) {
  const std::string secret = enrol(ID_A);
  const Json lease = poll(ID_A, secret, T0).body["assignment"];
  ASSERT_EQ(server.report(report_body(ID_A, secret, lease).dump(), "p", T0 + 120).status, 200);
  ASSERT_EQ(poll(ID_A, secret, T0 + 400).status, 200);  // a lease pending again
  const Json good = Json::parse(server.state().dump());
  ASSERT_FALSE(good["installations"][ID_A]["lease"].is_null());
  const std::string used_id = good["used_leases"].begin().key();

  struct Case {
    Json::json_pointer where;
    Json value;
    std::string named;  // what the failure names
  };
  const std::string a = "installations." + ID_A;
  const Json::json_pointer inst("/installations/" + ID_A);
  const Case cases[] = {
      {inst / "first_seen", 1e300, a + ".first_seen must be a whole number from 0 to"},
      {inst / "first_seen", 9223372036854775807LL, a + ".first_seen must be"},
      {inst / "first_seen", 18446744073709551615ULL, a + ".first_seen must be"},
      {inst / "first_seen", 253402300800LL, a + ".first_seen must be"},
      {inst / "first_seen", -1, a + ".first_seen must be"},
      {inst / "first_seen", "1700000000", a + ".first_seen must be"},
      {inst / "messages" / 0, 1.5, a + ".messages[0] must be"},
      {inst / "messages", 5, a + ".messages must be a list of at most 14401 times"},
      {inst / "messages", Json(std::vector<Seconds>(14402, T0)), a + ".messages must be"},
      {inst / "last_assignment_at", -9223372036854775807LL - 1, a + ".last_assignment_at must"},
      {inst / "last_ticket_at", true, a + ".last_ticket_at must be"},
      {inst / "lease" / "expires_at", 1e19, a + ".lease.expires_at must be"},
      {inst / "lease" / "token", std::string(1025, 't'), a + ".lease.token must be a text"},
      {inst / "lease", 7, a + ".lease must be an object"},
      {inst / "secret_sha256", std::string(64, 'G'), a + ".secret_sha256 must be 64"},
      {inst / "version", nullptr, a + ".version must be a text of at most 64 bytes"},
      {inst / "location_cell", 52.5, a + ".location_cell must be a text"},
      {Json::json_pointer("/used_leases") / used_id, 9223372036854775807LL,
       "used_leases." + used_id + " must be a whole number"},
      {Json::json_pointer("/reports/" + ID_A + "/received_at"), 1e300,
       "reports." + ID_A + ".received_at must be"},
      {Json::json_pointer("/reports/" + ID_A + "/status"), "sideways",
       "reports." + ID_A + ".status must be \"up\" or \"down\""},
      {Json::json_pointer("/reports/" + ID_B), good["reports"][ID_A],
       ""},  // a second station: no error (the control case)
      {Json::json_pointer("/reports"), Json::array(), "reports must be an object"},
      {Json::json_pointer("/format"), 1e300, "not a state file of this server"},
  };
  Coordinator restarted(Settings{KEY});
  restarted.restore(good);
  const std::string before = restarted.state().dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where.to_string() + " = " + c.value.dump().substr(0, 40));
    Json bad = good;
    bad[c.where] = c.value;
    if (c.named.empty()) {
      Coordinator other(Settings{KEY});
      EXPECT_NO_THROW(other.restore(bad));
      continue;
    }
    try {
      restarted.restore(bad);
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    EXPECT_EQ(restarted.state().dump(), before);
  }

  // A missing member is named too.
  Json missing = good;
  missing["installations"][ID_A].erase("first_seen");
  try {
    restarted.restore(missing);
    ADD_FAILURE() << "taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), a + ".first_seen is missing");
  }

  // The last moment allowed is taken, and the rules work with it.
  Json late = good;
  late["installations"][ID_A]["first_seen"] = 253402300799LL;
  late["installations"][ID_A]["messages"] = {253402300799LL};
  late["installations"][ID_A]["last_ticket_at"] = 253402300799LL;
  restarted.restore(late);
  const Answer polled = restarted.poll(presence(ID_A, secret), T0 + 500);
  ASSERT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(polled.body["viewer_grace_until"], "10000-01-01T23:59:59Z");
}

TEST(ProviderTest, AddressesGroupByNetwork) {
  EXPECT_EQ(provider_of("192.0.2.17"), "192.0.2.0/24");
  EXPECT_EQ(provider_of("2001:db8:85a3:8d3:1319:8a2e:370:7348"), "2001:db8:85a3::/48");
  EXPECT_EQ(provider_of("::1"), "::/48");
}

}  // namespace
}  // namespace kestrova::local_server
