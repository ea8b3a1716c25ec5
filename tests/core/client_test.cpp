// The Client's own state: the data directory, config.json, the identity, the language and the
// event log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/core/state/files.hpp"
#include "kestrova/core/state/uuid.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::Sandbox;
using test::slurp;
using test::spit;

Json read_json(const std::filesystem::path& path) { return Json::parse(slurp(path)); }

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ClientTest : public ::testing::Test {
 protected:
  void write_config(const std::string& text) {
    std::filesystem::create_directories(sandbox.data_dir());
    spit(sandbox.config_path(), text);
  }

  Sandbox sandbox;
};

TEST_F(ClientTest, FirstStartWritesEveryFieldInOrderWithDefaults) {
  Client client;
  const std::string text = slurp(sandbox.config_path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}') << "no line end after the closing brace";
  const Json config = Json::parse(text);
  const std::vector<std::string> expected(CONFIG_FIELDS.begin(), CONFIG_FIELDS.end());
  EXPECT_EQ(keys_of(config), expected);
  EXPECT_EQ(config["server"], client.build_settings().default_server);
  EXPECT_TRUE(valid_uuid4(config["installation_id"].get<std::string>()));
  EXPECT_EQ(config["client_secret"], "");
  EXPECT_EQ(config["location_mode"], "ip");
  EXPECT_TRUE(config["location_cell"].is_null());
  EXPECT_TRUE(config["last_map_opened"].is_number_integer());
  EXPECT_EQ(config["last_map_opened"], 0);
  EXPECT_TRUE(config["next_poll_at"].is_number_integer());
  EXPECT_EQ(config["messages_10d"], 0);
  EXPECT_EQ(config["eligible"], false);
  EXPECT_EQ(config["viewer_allowed"], true);
  for (const char* key : {"last_server_contact_at", "pending_assignment", "last_update_check_date",
                          "last_update_notice_date", "latest_version", "viewer_grace_until",
                          "participation_expires_at"}) {
    EXPECT_TRUE(config[key].is_null()) << key;
  }
  EXPECT_EQ(config["language"], "en");
}

TEST_F(ClientTest, FolderAndFileAreTheOwnersOnlyEvenUnderAPermissiveUmask) {
  const mode_t old = ::umask(0);
  { Client client; }
  ::umask(old);
  EXPECT_EQ(mode_of(sandbox.data_dir()), 0700u);
  EXPECT_EQ(mode_of(sandbox.data_dir().parent_path()), 0700u);
  EXPECT_EQ(mode_of(sandbox.config_path()), 0600u);
}

TEST_F(ClientTest, AConfigurationOthersMayReadIsClosedToThemWithoutBeingWritten) {
  { Client client; }
  const std::string text = slurp(sandbox.config_path());
  const auto written = std::filesystem::last_write_time(sandbox.config_path()) - 1h;
  const struct {
    mode_t found;
    unsigned after;
  } cases[] = {{0644, 0600}, {0640, 0600}, {0604, 0600}, {0666, 0600}, {0400, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    ASSERT_EQ(::chmod(sandbox.config_path().c_str(), c.found), 0);
    std::filesystem::last_write_time(sandbox.config_path(), written);
    { Client client; }
    EXPECT_EQ(mode_of(sandbox.config_path()), c.after);
    EXPECT_EQ(slurp(sandbox.config_path()), text);
    EXPECT_EQ(std::filesystem::last_write_time(sandbox.config_path()), written)
        << "the file was written again";
  }
}

TEST_F(ClientTest, AnExistingWiderTemporaryFileIsNarrowedBeforeUse) {
  std::filesystem::create_directories(sandbox.data_dir());
  const auto temp = sandbox.data_dir() / "config.json.tmp";
  spit(temp, "half a record");
  ::chmod(temp.c_str(), 0666);
  { Client client; }
  EXPECT_EQ(mode_of(sandbox.config_path()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(ClientTest, LanguageOnlyFileKeepsLanguageAndGainsTheOtherFields) {
  write_config(R"({"language": "de", "no_such_field": 1})");
  Client client;
  EXPECT_EQ(client.language(), "de");
  const Json config = read_json(sandbox.config_path());
  EXPECT_EQ(config.size(), 18u);
  EXPECT_FALSE(config.contains("no_such_field"));
  EXPECT_TRUE(valid_uuid4(config["installation_id"].get<std::string>()));
}

TEST_F(ClientTest, StoredIdentityIsCanonicalisedOrReplaced) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string stored;
    bool kept;
  };
  const Case cases[] = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", false},  // version 1
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // another variant
      {"not an id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    write_config(Json{{"installation_id", c.stored}}.dump());
    Client client;
    const std::string id = read_json(sandbox.config_path())["installation_id"];
    if (c.kept) {
      EXPECT_EQ(id, canonical);
    } else {
      EXPECT_NE(id, canonical);
      EXPECT_EQ(valid_uuid4(id), id);
    }
  }
}

TEST_F(ClientTest, IdentityStaysAcrossStarts) {
  std::string first;
  {
    Client client;
    first = client.config().installation_id;
  }
  Client again;
  EXPECT_EQ(again.config().installation_id, first);
}

TEST_F(ClientTest, LanguageThatIsNotExactlyDeOrEnIsDetectedAnew) {
  for (const char* stored : {"DE", "de-DE", "deutsch", ""}) {
    SCOPED_TRACE(stored);
    write_config(Json{{"language", stored}}.dump());
    sandbox.set_env("LANG", "en_GB.UTF-8");
    EXPECT_EQ(Client().language(), "en");
    write_config(Json{{"language", stored}}.dump());
    sandbox.set_env("LANG", "de_AT.UTF-8");
    EXPECT_EQ(Client().language(), "de");
  }
}

TEST_F(ClientTest, UnreadableConfigurationStopsTheStartAndIsLeftAlone) {
  const std::string cases[] = {
      "",                           // empty
      "{\"server\": \"https://a",   // cut short
      "{\"language\": \"d\xe9\"}",  // not UTF-8
      "[1, 2]",                     // valid JSON, but no object
      "\"text\"",
      "null",
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    write_config(content);
    try {
      Client client;
      ADD_FAILURE() << "the start went on";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(sandbox.config_path().string()), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(slurp(sandbox.config_path()), content);
  }
}

TEST_F(ClientTest, ValuesOfTheWrongTypeFallBackToTheirDefaults) {
  write_config(R"({
    "server": 5, "client_secret": null, "location_mode": ["ip"], "location_cell": 1.5,
    "last_map_opened": "soon", "next_poll_at": 1700000000.25, "pending_assignment": "x",
    "messages_10d": "7", "eligible": null, "viewer_allowed": 0,
    "viewer_grace_until": {"any": "value"}, "latest_version": "1.0.0", "language": "en"})");
  Client client;
  const Config c = client.config();
  EXPECT_EQ(c.server, client.build_settings().default_server);
  EXPECT_EQ(c.client_secret, "");
  EXPECT_EQ(c.location_mode, "ip");
  EXPECT_FALSE(c.location_cell);
  EXPECT_EQ(c.last_map_opened, 0);
  EXPECT_EQ(c.next_poll_at, 1700000000.25);
  EXPECT_TRUE(c.pending_assignment.is_null());
  EXPECT_EQ(c.messages_10d, 0);
  EXPECT_FALSE(c.eligible);
  EXPECT_TRUE(c.viewer_allowed);
  EXPECT_EQ(c.viewer_grace_until, (Json{{"any", "value"}}));
  EXPECT_EQ(c.latest_version, "1.0.0");
  const Json stored = read_json(sandbox.config_path());
  EXPECT_EQ(stored["next_poll_at"].get<double>(), 1700000000.25);
  EXPECT_TRUE(stored["next_poll_at"].is_number_float());
}

TEST_F(ClientTest, ServerAddressLosesItsTrailingSlashesAndAnEmptyOneChangesNothing) {
  Client client;
  client.set_server("https://example.test///");
  EXPECT_EQ(read_json(sandbox.config_path())["server"], "https://example.test");
  client.set_server("");
  EXPECT_EQ(read_json(sandbox.config_path())["server"], "https://example.test");
  client.set_server("http://127.0.0.1:8080/");
  EXPECT_EQ(read_json(sandbox.config_path())["server"], "http://127.0.0.1:8080");

  // An address that names no host once its slashes are gone is refused before anything is
  // stored.
  const std::string saved = test::slurp(sandbox.config_path());
  for (const char* address : {"http://", "https:///", "http:///v1", "http://@/"}) {
    SCOPED_TRACE(address);
    EXPECT_THROW(client.set_server(address), Error);
    EXPECT_EQ(client.config().server, "http://127.0.0.1:8080");
    EXPECT_EQ(test::slurp(sandbox.config_path()), saved);
  }
}

TEST_F(ClientTest, DataDirectoryFollowsXdgStateHomeOnlyWhenAbsolute) {
  const struct {
    std::optional<std::string> value;
    std::filesystem::path expected;
  } cases[] = {
      {(sandbox.home() / "elsewhere").string(), sandbox.home() / "elsewhere"},
      {std::string(), sandbox.home() / ".local" / "state"},
      {std::string("relative/state"), sandbox.home() / ".local" / "state"},
      {std::nullopt, sandbox.home() / ".local" / "state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    sandbox.set_env("XDG_STATE_HOME", c.value);
    Client client;
    EXPECT_EQ(client.root(), c.expected / build::MAKER_NAME / "Kestrova");
    EXPECT_TRUE(std::filesystem::exists(client.config_path()));
  }
}

TEST_F(ClientTest, AFileInPlaceOfTheDataDirectoryStopsTheStart) {
  std::filesystem::create_directories(sandbox.data_dir().parent_path());
  spit(sandbox.data_dir(), "a file, not a folder");
  EXPECT_THROW(Client(), std::system_error);
}

TEST_F(ClientTest, SetLanguageStoresTheNormalisedValue) {
  Client client;
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {{"de", "de"}, {"DE-at", "de"}, {"fr", "en"}, {"", "en"}, {"en", "en"}};
  for (const auto& c : cases) {
    client.set_language(c.given);
    EXPECT_EQ(read_json(sandbox.config_path())["language"], c.stored) << c.given;
    EXPECT_EQ(client.text("quit"), std::string(c.stored) == "de" ? "Beenden" : "Quit");
  }
}

TEST_F(ClientTest, EventLogLinesStartWithTimeAndEvent) {
  Client client;
  client.log_event("probe", Json{{"status", "up"},
                                 {"latency_ms", 412},
                                 {"http_status", 200},
                                 {"error", nullptr},
                                 {"detail", "enthält ü"}});
  client.log_event("tray_already_running");
  const std::string log = slurp(client.log_path());
  const auto first_end = log.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const Json first = Json::parse(log.substr(0, first_end));
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"time", "event", "status", "latency_ms",
                                                      "http_status", "error", "detail"}));
  EXPECT_NE(log.find("\"detail\":\"enthält ü\""), std::string::npos) << "non-ASCII kept as is";
  EXPECT_NE(log.find("\"status\":\"up\",\"latency_ms\":412"), std::string::npos);
  const std::string second = log.substr(first_end + 1);
  EXPECT_TRUE(second.starts_with("{\"time\":\"")) << second;
  EXPECT_TRUE(second.ends_with("+00:00\",\"event\":\"tray_already_running\"}\n")) << second;
  EXPECT_EQ(log.back(), '\n');
}

TEST_F(ClientTest, ConcurrentChangesFromSeveralThreadsAllArriveInTheFile) {
  Client client;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&client] {
      for (int i = 0; i < 10; ++i) {
        client.update_config([](Config& c) { ++c.messages_10d; });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(client.config().messages_10d, 40);
  EXPECT_EQ(read_json(sandbox.config_path())["messages_10d"], 40);
}

}  // namespace
}  // namespace kestrova
