// Registration, the access fields of server replies and the participation line.
#include <gtest/gtest.h>

#include "kestrova/core/errors.hpp"
#include "kestrova/core/registration.hpp"
#include "support/protocol_fixture.hpp"

namespace kestrova {
namespace {

using test::FakeServer;
using test::Reply;

class RegistrationTest : public test::ProtocolTest {};

TEST_F(RegistrationTest, BodyKeepsItsOrderAndSendsNullOrTheStoredSecret) {
  FakeServer server;
  server.reply("/api/v1/register", Reply{200, R"({"client_secret": "s1", "eligible": false})"});
  auto client = make_client(server.url());
  const std::string id = client->config().installation_id;

  client->register_();
  client->update_config([](Config& c) {
    c.location_mode = "manual";
    c.location_cell = "52.551,13.434";
  });
  client->register_();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"installation_id": ")" + id +
                                  R"(", "client_secret": null, "version": "0.1.7", )"
                                  R"("platform": "Linux", "location_mode": "ip", )"
                                  R"("location_cell": null})");
  EXPECT_EQ(requests[1].body, R"({"installation_id": ")" + id +
                                  R"(", "client_secret": "s1", "version": "0.1.7", )"
                                  R"("platform": "Linux", "location_mode": "manual", )"
                                  R"("location_cell": "52.551,13.434"})");
}

TEST_F(RegistrationTest, SecretAndAccessFieldsAreStoredSavedAndLogged) {
  FakeServer server;
  auto client = make_client(server.url());
  server.reply("/api/v1/register",
               Reply{200, R"({"client_secret": "first", "messages_10d": "3", "eligible": 1,
                             "viewer_allowed": false, "viewer_grace_until": "2024-05-02T00:00:00Z",
                             "participation_expires_at": null, "extra": [1]})"});
  const Json reply = client->register_();
  EXPECT_EQ(reply["extra"], Json::parse("[1]"));
  Json saved = saved_config();
  EXPECT_EQ(saved["client_secret"], "first");
  EXPECT_EQ(saved["messages_10d"], 3);
  EXPECT_EQ(saved["eligible"], true);
  EXPECT_EQ(saved["viewer_allowed"], false);
  EXPECT_EQ(saved["viewer_grace_until"], "2024-05-02T00:00:00Z");
  EXPECT_EQ(saved["last_server_contact_at"], "2024-05-01T12:00:00+00:00");

  // Without a secret, or with an empty one, the stored secret stays.
  for (const char* body : {R"({})", R"({"client_secret": ""})", R"({"client_secret": null})"}) {
    SCOPED_TRACE(body);
    server.reply("/api/v1/register", Reply{200, body});
    client->register_();
    EXPECT_EQ(saved_config()["client_secret"], "first");
    EXPECT_EQ(saved_config()["messages_10d"], 3);
  }

  const auto logged = events("registered");
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0]["eligible"], 1) << "as the reply gave it, unconverted";
  EXPECT_EQ(logged[0]["messages_10d"], "3");
  EXPECT_TRUE(logged[1]["eligible"].is_null());
  EXPECT_TRUE(logged[1]["messages_10d"].is_null());
  for (const auto& event : test::read_events(client->log_path())) {
    EXPECT_EQ(event.dump().find("first"), std::string::npos) << "the secret is never logged";
  }
}

TEST_F(RegistrationTest, AFailedRegistrationStoresNothing) {
  FakeServer server;
  server.reply("/api/v1/register", Reply{503, R"({"client_secret": "s", "eligible": true})"});
  auto client = make_client(server.url());
  const std::string before = config_text();
  EXPECT_THROW(client->register_(), HttpStatusError);
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(client->config().client_secret, "");
  EXPECT_FALSE(client->config().eligible);
  EXPECT_TRUE(events("registered").empty());
  EXPECT_EQ(events("server_error").size(), 1u);

  // A reply that is JSON but no object is a successful contact and a failed registration.
  server.reply("/api/v1/register", Reply{200, R"(["client_secret"])"});
  EXPECT_THROW(client->register_(), ReplyError);
  EXPECT_EQ(saved_config()["last_server_contact_at"], "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(events("server_error").size(), 1u);
  EXPECT_TRUE(events("registered").empty());
}

TEST_F(RegistrationTest, AnUnusableCountKeepsTheNewSecretInMemoryOnly) {
  FakeServer server;
  server.reply("/api/v1/register",
               Reply{200, R"({"client_secret": "new", "messages_10d": null, "eligible": true})"});
  auto client = make_client(server.url());
  EXPECT_THROW(client->register_(), ReplyError);
  EXPECT_EQ(client->config().client_secret, "new");
  EXPECT_FALSE(client->config().eligible) << "fields after messages_10d are not applied";
  EXPECT_EQ(saved_config()["client_secret"], "") << "the contact time's save came before";
  EXPECT_EQ(saved_config()["last_server_contact_at"], "2024-05-01T12:00:00+00:00");
  EXPECT_TRUE(events("registered").empty());
  client->_save();
  EXPECT_EQ(saved_config()["client_secret"], "new");
}

TEST(Registration, TheSecretIsBoundAndCountsAgainstTheStoredSize) {
  Config config = default_config("https://x");
  config.client_secret = "old";
  const std::string longest(MAX_SECRET_BYTES, 's');
  store_registration(config, Json{{"client_secret", longest}});
  EXPECT_EQ(config.client_secret, longest);

  // One byte more is a malformed reply, and nothing of it is taken.
  config.client_secret = "old";
  try {
    store_registration(config, Json{{"client_secret", longest + "s"}, {"eligible", true}});
    ADD_FAILURE() << "no failure";
  } catch (const ReplyError& e) {
    EXPECT_EQ(e.kind(), "malformed_reply");
  }
  EXPECT_EQ(config.client_secret, "old");
  EXPECT_FALSE(config.eligible);

  // A record that is nearly full already: the secret alone would carry it past the bound.
  config.viewer_grace_until = std::string(MAX_CONFIG_BYTES - 1000, 'g');
  try {
    store_registration(config, Json{{"client_secret", longest}});
    ADD_FAILURE() << "no failure";
  } catch (const ReplyError& e) {
    EXPECT_EQ(e.kind(), "reply_too_large");
  }
  EXPECT_EQ(config.client_secret, "old");
}

TEST(AccessFields, PresenceDecides) {
  Config config = default_config("https://x");
  config.messages_10d = 5;
  config.eligible = true;
  config.viewer_grace_until = "kept";
  const Config unchanged = config;
  store_access(config, Json::parse(R"({"status": "up", "poll_after_seconds": 30})"));
  EXPECT_EQ(config.messages_10d, unchanged.messages_10d);
  EXPECT_EQ(config.eligible, unchanged.eligible);
  EXPECT_EQ(config.viewer_allowed, unchanged.viewer_allowed);
  EXPECT_EQ(config.viewer_grace_until, unchanged.viewer_grace_until);

  store_access(config, Json::parse(R"({"eligible": "false", "viewer_allowed": null,
                                       "viewer_grace_until": null,
                                       "participation_expires_at": {"odd": true}})"));
  EXPECT_TRUE(config.eligible);
  EXPECT_FALSE(config.viewer_allowed);
  EXPECT_TRUE(config.viewer_grace_until.is_null());
  EXPECT_EQ(config.participation_expires_at, Json::parse(R"({"odd": true})"));

  // A count that cannot be converted stops there: nothing after it is applied.
  EXPECT_THROW(store_access(config, Json::parse(R"({"messages_10d": "x", "eligible": false})")),
               ReplyError);
  EXPECT_TRUE(config.eligible);
}

TEST(ParticipationLine, CasesOfTheLine) {
  struct Case {
    std::int64_t messages;
    bool eligible;
    Json expires;
    std::string language;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {4, false, "2024-05-10T08:30:00Z", "en",
       "Setup: 4/10 · about 6 minutes remaining · oldest message expires 2024-05-10 08:30:00 UTC"},
      {14, false, nullptr, "en",
       "Setup: 10/10 · about 0 minutes remaining · no message stored yet"},
      {-3, false, "", "en", "Setup: 0/10 · about 10 minutes remaining · no message stored yet"},
      {12, true, "2024-05-10T10:30:00+02:00", "en",
       "Participation: 10/10 · oldest required message expires 2024-05-10 08:30:00 UTC"},
      {10, true, nullptr, "en", "Participation: 10/10 · oldest required message expires –"},
      {2, false, "2024-05-10T08:30:00Z", "de",
       "Aufbau: 2/10 · noch ungefähr 8 Minuten · älteste Meldung verfällt 2024-05-10 08:30:00 "
       "UTC"},
  };
  test::Sandbox sandbox;
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    client.update_config([&](Config& config) {
      config.messages_10d = c.messages;
      config.eligible = c.eligible;
      config.participation_expires_at = c.expires;
      config.language = c.language;
    });
    EXPECT_EQ(client.participation_text(), c.expected);
  }
}

}  // namespace
}  // namespace kestrova
