// Registration, the access fields of server replies and the participation line.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/registration.hpp"
#include "kestrova/core/state/uuid.hpp"
#include "testkit/process.hpp"
#include "testkit/protocol_fixture.hpp"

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
  client->store().save();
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
    EXPECT_EQ(e.kind(), FailureKind::malformed_reply);
  }
  EXPECT_EQ(config.client_secret, "old");
  EXPECT_FALSE(config.eligible);

  // A record that is nearly full already: the secret alone would carry it past the bound.
  config.viewer_grace_until = std::string(MAX_CONFIG_BYTES - 1000, 'g');
  try {
    store_registration(config, Json{{"client_secret", longest}});
    ADD_FAILURE() << "no failure";
  } catch (const ReplyError& e) {
    EXPECT_EQ(e.kind(), FailureKind::reply_too_large);
  }
  EXPECT_EQ(config.client_secret, "old");
}

// The coordination server's rule for registrations: an identity it knows registers again only
// with its secret (401 otherwise); an unknown one gets a secret of its own.
class Coordinator {
 public:
  explicit Coordinator(FakeServer& server) {
    server.handle("/api/v1/register", [this](const httplib::Request& q, httplib::Response& r) {
      const Json body = Json::parse(q.body);
      const std::string id = body["installation_id"];
      const std::lock_guard lock(mutex_);
      const auto known = secrets_.find(id);
      if (known == secrets_.end()) {
        const std::string secret = "secret-" + std::to_string(secrets_.size());
        secrets_[id] = secret;
        r.set_content(Json{{"client_secret", secret}}.dump(), "application/json");
      } else if (body["client_secret"] == known->second) {
        r.set_content("{}", "application/json");
      } else {
        r.status = 401;
        r.set_content(R"({"error": "unauthenticated"})", "application/json");
      }
      if (first_answer_) std::exchange(first_answer_, nullptr)();
    });
  }
  // The server's threads wrote the map under the lock; taking it once more orders their
  // writes before the members go (the client's answer over the socket does not, for the
  // race detector).
  ~Coordinator() { const std::lock_guard lock(mutex_); }
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  void knows(const std::string& id, const std::string& secret) {
    const std::lock_guard lock(mutex_);
    secrets_[id] = secret;
  }
  // Runs once, after the next registration has been judged and before its answer goes out.
  void before_first_answer(std::function<void()> call) {
    const std::lock_guard lock(mutex_);
    first_answer_ = std::move(call);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;  // guarded by mutex_
  std::function<void()> first_answer_;          // guarded by mutex_
};

std::vector<std::string> registered_ids(const FakeServer& server) {
  std::vector<std::string> ids;
  for (const auto& request : server.requests()) {
    if (request.path == "/api/v1/register") {
      ids.push_back(Json::parse(request.body)["installation_id"]);
    }
  }
  return ids;
}

// The identity came back without its secret (on Windows from the registry copy after the data
// folder was deleted): the server refuses it for good, so the client takes a fresh identity
// and registers that, from poll as from the register command.
TEST_F(RegistrationTest, ARefusedIdentityWithoutSecretIsReplacedAndRegisteredOnce) {
  FakeServer server;
  Coordinator coordinator(server);
  server.reply("/api/v1/poll", Reply{200, R"({"poll_after_seconds": 60})"});
  auto client = make_client(server.url());
  const std::string restored = client->config().installation_id;
  coordinator.knows(restored, "lost");

  client->poll();

  const std::string fresh = client->config().installation_id;
  EXPECT_NE(fresh, restored);
  EXPECT_EQ(valid_uuid4(fresh), fresh);
  EXPECT_EQ(registered_ids(server), (std::vector<std::string>{restored, fresh}));
  const Json saved = saved_config();
  EXPECT_EQ(saved["installation_id"], fresh);
  EXPECT_EQ(saved["client_secret"], "secret-1");
  const auto polls = server.requests();
  ASSERT_EQ(polls.back().path, "/api/v1/poll");
  EXPECT_EQ(Json::parse(polls.back().body)["installation_id"], fresh);
  EXPECT_EQ(Json::parse(polls.back().body)["client_secret"], "secret-1");

  const auto replaced = events("identity_replaced");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0]["previous_installation_id"], restored);
  EXPECT_EQ(replaced[0]["installation_id"], fresh);
  EXPECT_EQ(events("server_error").size(), 1u) << "the refusal itself is logged as before";
  EXPECT_EQ(events("registered").size(), 1u);

  // Registered now: a later registration sends the secret and keeps the identity.
  client->register_();
  EXPECT_EQ(client->config().installation_id, fresh);
  EXPECT_EQ(events("identity_replaced").size(), 1u);
}

// Only a 401 for a registration sent without a secret replaces the identity; everything else
// passes on with the identity as it was, and a refusal of the fresh identity too.
TEST_F(RegistrationTest, OtherRefusalsKeepTheIdentity) {
  struct Case {
    const char* name;
    std::string stored_secret;
    int status;
    std::size_t requests;
  };
  const Case cases[] = {
      {"a 401 for the stored secret", "wrong", 401, 1},
      {"a 403 without a secret", "", 403, 1},
      {"a 503 without a secret", "", 503, 1},
      {"every identity refused: once more only", "", 401, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.reply("/api/v1/register", Reply{c.status, R"({"error": "no"})"});
    auto client = make_client(server.url());
    client->update_config([&](Config& config) { config.client_secret = c.stored_secret; });
    const std::string id = client->config().installation_id;
    const std::size_t replaced_before = events("identity_replaced").size();

    try {
      client->register_();
      ADD_FAILURE() << "registered";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
    }
    EXPECT_EQ(server.count("/api/v1/register"), c.requests);
    const std::size_t replaced = events("identity_replaced").size() - replaced_before;
    EXPECT_EQ(replaced, c.requests - 1);
    EXPECT_EQ(client->config().installation_id == id, c.requests == 1);
    EXPECT_EQ(saved_config()["installation_id"], client->config().installation_id);
    EXPECT_EQ(client->config().client_secret, c.stored_secret);
  }
}

// Another process (a tray beside the command) met the refusal first and registered a fresh
// identity: this one takes that identity and its secret over instead of making a third.
TEST_F(RegistrationTest, AnIdentityReplacedByAnotherProcessIsTakenOver) {
  FakeServer server;
  Coordinator coordinator(server);
  auto client = make_client(server.url());
  const std::string restored = client->config().installation_id;
  coordinator.knows(restored, "lost");
  const std::string theirs = "6f1c1d52-3e55-4b7a-9d0e-2b1f6c7a8e90";
  coordinator.knows(theirs, "their-secret");
  coordinator.before_first_answer([&] {
    Json other = saved_config();
    other["installation_id"] = theirs;
    other["client_secret"] = "their-secret";
    test::spit(sandbox.config_path(), other.dump(2));
  });

  client->register_();

  EXPECT_EQ(registered_ids(server), (std::vector<std::string>{restored, theirs}));
  EXPECT_EQ(client->config().installation_id, theirs);
  EXPECT_EQ(client->config().client_secret, "their-secret");
  EXPECT_EQ(saved_config()["installation_id"], theirs);
  EXPECT_TRUE(events("identity_replaced").empty());
}

// A server that refuses every registration: the identity is replaced once, and the fresh one
// is kept through every later poll of any process (five `kestrova poll` runs here, a tray
// retrying each minute alike) until it has registered once.
TEST_F(RegistrationTest, ARefusingServerGetsOneFreshIdentityUntilItRegisters) {
  FakeServer server;
  server.reply("/api/v1/register", Reply{401, R"({"error": "unauthenticated"})"});
  server.reply("/api/v1/poll", Reply{200, R"({"poll_after_seconds": 60})"});
  const std::string first = make_client(server.url())->config().installation_id;
  std::vector<ProgressKind> steps;
  // One poll of a process of its own; returns the identity it holds afterwards.
  auto refused_poll = [&] {
    auto client = make_client(server.url());
    client->set_progress_listener([&](const ProgressStep& step) { steps.push_back(step.kind); });
    EXPECT_THROW(client->poll(), HttpStatusError);
    return client->config().installation_id;
  };

  const std::string fresh = refused_poll();
  EXPECT_NE(fresh, first);
  for (int run = 0; run < 4; ++run) EXPECT_EQ(refused_poll(), fresh);
  EXPECT_EQ(registered_ids(server),
            (std::vector<std::string>{first, fresh, fresh, fresh, fresh, fresh}))
      << "sent once more after the replacement only";
  EXPECT_EQ(events("identity_replaced").size(), 1u);
  EXPECT_EQ(steps, std::vector<ProgressKind>{ProgressKind::identity_replaced}) << "told once";
  EXPECT_EQ(saved_config()["installation_id"], fresh);

  // Registered once, then the secret is lost: the next refusal replaces it again, once.
  server.reply("/api/v1/register", Reply{200, R"({"client_secret": "s"})"});
  make_client(server.url())->poll();
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / IDENTITY_REPLACED_FILE));
  make_client(server.url())->update_config([](Config& c) { c.client_secret.clear(); });
  server.reply("/api/v1/register", Reply{401, R"({"error": "unauthenticated"})"});
  const std::string second = refused_poll();
  EXPECT_NE(second, fresh);
  EXPECT_EQ(refused_poll(), second);
  EXPECT_EQ(events("identity_replaced").size(), 2u);
}

// An identity made by a replacement is kept for a day; then (or with the clock set back as
// far) a refusal replaces it again, so that one whose registration the server took but whose
// reply was lost is not kept for good.
TEST_F(RegistrationTest, AKeptIdentityIsReplacedAgainADayAfterItsReplacement) {
  FakeServer server;
  server.reply("/api/v1/register", Reply{401, R"({"error": "unauthenticated"})"});
  auto client = make_client(server.url());
  const struct {
    double advance;
    std::size_t replaced;
  } steps[] = {
      {0, 1},
      {IDENTITY_REPLACEMENT_REST_SECONDS - 1, 1},
      {1, 2},
      {0, 2},
      {-2 * IDENTITY_REPLACEMENT_REST_SECONDS, 3},
      {IDENTITY_REPLACEMENT_REST_SECONDS / 2, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance);
    clock->advance(step.advance);
    EXPECT_THROW(client->register_(), HttpStatusError);
    EXPECT_EQ(events("identity_replaced").size(), step.replaced);
  }
}

// The tray and two commands refused at the same moment: one of them replaces the identity, the
// others take the fresh one over, and none replaces it again.
TEST_F(RegistrationTest, ProcessesRefusedAtOnceReplaceTheIdentityOnce) {
  constexpr int kClients = 3;
  // Declared before the server, whose threads use them until it is gone.
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  FakeServer server;
  server.handle("/api/v1/register", [&](const httplib::Request&, httplib::Response& r) {
    {
      // The first registration of each client is answered once all of them have arrived, so
      // that the refusals meet in the replacement. (The bound only keeps a broken run from
      // hanging.)
      std::unique_lock lock(mutex);
      if (arrived < kClients) {
        ++arrived;
        all_in.notify_all();
        all_in.wait_for(lock, std::chrono::minutes(5), [&] { return arrived == kClients; });
      }
    }
    r.status = 401;
    r.set_content(R"({"error": "unauthenticated"})", "application/json");
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(
        make_client(server.url(), std::chrono::seconds(600), std::chrono::seconds(600)));
  }
  const std::string first = clients.front()->config().installation_id;

  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&client] { EXPECT_THROW(client->register_(), HttpStatusError); });
  }
  for (std::thread& thread : threads) thread.join();

  const auto replaced = events("identity_replaced");
  ASSERT_EQ(replaced.size(), 1u);
  const std::string fresh = replaced[0]["installation_id"];
  EXPECT_EQ(replaced[0]["previous_installation_id"], first);
  for (auto& client : clients) {
    EXPECT_EQ(client->config().installation_id, fresh);
    EXPECT_THROW(client->register_(), HttpStatusError);
  }
  EXPECT_EQ(events("identity_replaced").size(), 1u);
  EXPECT_EQ(saved_config()["installation_id"], fresh);
  const std::vector<std::string> ids = registered_ids(server);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{first, fresh}));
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
      // A server's text that is no time reaches the tray's line as printable text.
      {10, true, "\x1b]0;x\x07\xc2\x9b" + std::string(1000, 'y'), "en",
       "Participation: 10/10 · oldest required message expires \\x1b]0;x\\x07\\xc2\\x9b" +
           std::string(477, 'y') + "..."},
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
