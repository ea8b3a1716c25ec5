// The public status and the map: the gates, the ticket rules and the map address.
#include <gtest/gtest.h>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/viewer.hpp"
#include "testkit/protocol_fixture.hpp"

namespace kestrova {
namespace {

using test::FakeClock;
using test::FakeServer;
using test::Reply;

class StatusTest : public test::ProtocolTest {};

TEST_F(StatusTest, ReturnsTheReplyUnchangedAndTakesNoAccessFields) {
  FakeServer server;
  const std::string body =
      R"({"status": "up", "reporting_stations": 4, "messages_10d": 99, "eligible": true})";
  server.reply("/api/v1/status", Reply{200, body});
  auto client = make_client(server.url());
  EXPECT_EQ(client->status(), Json::parse(body));
  EXPECT_EQ(client->config().messages_10d, 0);
  EXPECT_FALSE(client->config().eligible);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(StatusTest, LockedStatusSendsNothing) {
  FakeServer server;
  server.reply("/api/v1/status", Reply{200, "{}"});
  auto client = make_client(server.url());
  client->update_config([](Config& c) { c.viewer_allowed = false; });
  try {
    client->status();
    ADD_FAILURE() << "no failure";
  } catch (const AccessDeniedError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Status access is not enabled yet: after the first day, ten presence messages "
              "within ten days are required.");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(StatusTest, AReplyThatIsNoObjectFailsAfterAGoodContact) {
  FakeServer server;
  server.reply("/api/v1/status", Reply{200, R"("up")"});
  auto client = make_client(server.url());
  EXPECT_THROW(client->status(), ReplyError);
  EXPECT_EQ(saved_config()["last_server_contact_at"], "2024-05-01T12:00:00+00:00");
  EXPECT_TRUE(events("server_error").empty());
}

class MapTest : public test::ProtocolTest {
 protected:
  void SetUp() override {
    server.reply("/api/v1/register", Reply{200, R"({"client_secret": "from-registration"})"});
    client = make_client(server.url());
  }
  void ticket_reply(const std::string& body, int status = 200) {
    server.reply("/api/v1/viewer-token", Reply{status, body});
  }

  FakeServer server;
  std::unique_ptr<Client> client;
};

TEST_F(MapTest, RegistersFirstOpensTheMapAndRemembersWhen) {
  ticket_reply(R"({"access_token": "a+b/c=", "expires_at": "2024-05-01T12:10:00+00:00",
                   "messages_10d": 7})");
  const std::string address = client->open_map();
  EXPECT_EQ(address, server.url() +
                         "/map.html#access=a%2Bb%2Fc%3D&expires=2024-05-01T12%3A10%3A00%2B00%3A00");
  EXPECT_EQ(launcher->opened(), std::vector<std::string>{address});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/register");
  EXPECT_EQ(requests[1].path, "/api/v1/viewer-token");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"installation_id": ")" + client->config().installation_id +
                                  R"(", "client_secret": "from-registration"})");
  const Json saved = saved_config();
  EXPECT_EQ(saved["last_map_opened"], FakeClock::kStart);
  EXPECT_EQ(saved["messages_10d"], 7);
  EXPECT_EQ(saved["client_secret"], "from-registration");
}

TEST_F(MapTest, TheLocalWaitCountsFromTheLastSuccessfulOpening) {
  ticket_reply(R"({"access_token": "t"})");
  client->open_map();
  clock->advance(59.9);
  try {
    client->open_map();
    ADD_FAILURE() << "no refusal";
  } catch (const RefusalError& e) {
    EXPECT_EQ(std::string(e.what()), "The map can be reloaded at most once per minute.");
  }
  EXPECT_EQ(server.count("/api/v1/viewer-token"), 1u) << "a refusal sends nothing";
  clock->advance(0.1);
  EXPECT_NO_THROW(client->open_map());
  EXPECT_EQ(server.count("/api/v1/viewer-token"), 2u);

  // A failed attempt starts no wait.
  clock->advance(60);
  ticket_reply("{}", 403);
  EXPECT_THROW(client->open_map(), AccessDeniedError);
  ticket_reply(R"({"access_token": "t"})");
  EXPECT_NO_THROW(client->open_map());

  // A time in the future, after the clock was set back, holds until 60 s past it.
  client->update_config([&](Config& c) { c.last_map_opened = clock->wall_seconds() + 100; });
  clock->advance(159);
  EXPECT_THROW(client->open_map(), RefusalError);
  clock->advance(1);
  EXPECT_NO_THROW(client->open_map());
}

TEST_F(MapTest, ServerRefusalsAndTicketRules) {
  client->update_config([](Config& c) {
    c.client_secret = "stored";
    c.viewer_allowed = false;  // not looked at: the server decides
  });
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  const std::string t512(512, 't');
  const std::vector<Case> cases = {
      {"403", 403, "{}", "Map access is not enabled yet"},
      {"429", 429, "{}", "The map can be reloaded at most once per minute."},
      {"500", 500, "{}", "HTTP Error 500"},
      {"no ticket", 200, R"({"expires_at": "x"})",
       "The server did not provide a valid map ticket."},
      {"empty ticket", 200, R"({"access_token": ""})", "valid map ticket"},
      {"null ticket", 200, R"({"access_token": null})", "valid map ticket"},
      {"zero ticket", 200, R"({"access_token": 0})", "valid map ticket"},
      {"object ticket", 200, R"({"access_token": {"a": 1}})", "valid map ticket"},
      {"513 characters", 200, R"({"access_token": ")" + t512 + R"(t"})", "valid map ticket"},
      {"512 characters", 200, R"({"access_token": ")" + t512 + R"("})", ""},
      {"512 characters outside ASCII", 200,
       R"({"access_token": ")" +
           [] {
             std::string s;
             for (int i = 0; i < 512; ++i) s += "ä";
             return s;
           }() +
           R"("})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock->advance(60);
    ticket_reply(c.body, c.status);
    const std::size_t opened = launcher->opened().size();
    const Json before = saved_config();
    try {
      client->open_map();
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(launcher->opened().size(), opened + 1);
    } catch (const std::exception& e) {
      EXPECT_NE(c.error, "");
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(launcher->opened().size(), opened);
      EXPECT_EQ(saved_config()["last_map_opened"], before["last_map_opened"]);
    }
  }
}

TEST_F(MapTest, AccessFieldsOfAReplyWithoutTicketStayInMemory) {
  client->update_config([](Config& c) { c.client_secret = "stored"; });
  ticket_reply(R"({"messages_10d": 4, "eligible": true})");
  EXPECT_THROW(client->open_map(), RefusalError);
  EXPECT_EQ(client->config().messages_10d, 4);
  EXPECT_EQ(saved_config()["messages_10d"], 0);
  EXPECT_EQ(saved_config()["last_map_opened"], 0);
}

TEST_F(MapTest, PageFollowsTheLanguageAndAMissingExpiryIsEmpty) {
  client->update_config([](Config& c) {
    c.client_secret = "stored";
    c.language = "de";
  });
  ticket_reply(R"({"access_token": "abc"})");
  EXPECT_EQ(client->open_map(), server.url() + "/karte.html#access=abc&expires=");
}

TEST(MapPieces, TicketAndExpiryAsText) {
  struct Case {
    const char* reply;
    std::optional<std::string> ticket;
    std::string expiry;
  };
  const std::vector<Case> cases = {
      {R"({"access_token": "x y", "expires_at": 1714565400})", "x y", "1714565400"},
      {R"({"access_token": 12345, "expires_at": 1714565400.5})", "12345", "1714565400.5"},
      {R"({"access_token": 1.5, "expires_at": false})", "1.5", ""},
      {R"({"access_token": true, "expires_at": 0})", std::nullopt, ""},
      {R"({"access_token": [], "expires_at": null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Json reply = Json::parse(c.reply);
    EXPECT_EQ(map_ticket(reply), c.ticket);
    EXPECT_EQ(map_expiry(reply), c.expiry);
  }
  EXPECT_EQ(map_address("https://h//", "en", "a b~_.-ä", "2024-05-01T12:10:00Z"),
            "https://h/map.html#access=a+b~_.-%C3%A4&expires=2024-05-01T12%3A10%3A00Z");
}

}  // namespace
}  // namespace kestrova
