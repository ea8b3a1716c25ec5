// Saves of config.json by several Clients and processes at once: each save writes only the
// fields its process changed, over what the file holds at that moment, and a start that has
// nothing to change writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "kestrova/core/client.hpp"
#include "kestrova/core/location/location.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::Sandbox;
using test::slurp;
using test::spit;

Json read_json(const std::filesystem::path& path) { return Json::parse(slurp(path)); }

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(ConfigMergeTest, EachClientWritesOnlyWhatItChangedAndLearnsTheOthersChanges) {
  Sandbox sandbox;
  Client tray;  // loaded first, like a tray that has run for hours
  Client command;
  command.set_language("en");
  tray.update_config([](Config& c) { c.client_secret = "from-the-tray"; });
  Json file = read_json(sandbox.config_path());
  EXPECT_EQ(file["language"], "en");
  EXPECT_EQ(file["client_secret"], "from-the-tray");
  EXPECT_EQ(tray.config().language, "en") << "a save takes over the file's other fields";

  // A choice that equals the value this process holds still wins over the file's.
  command.set_language("de");
  tray.set_language("en");  // the tray held "en" already
  EXPECT_EQ(read_json(sandbox.config_path())["language"], "en");

  // Changes kept in memory for a later save arrive with it.
  command.update_config(
      [](Config& c) {
        c.pending_assignment = Json{{"lease_id", "L1"}};
      },
      {}, Client::SaveMode::later);
  tray.update_config([](Config& c) { c.next_poll_at = 1000; });
  command.update_config([](Config& c) { c.messages_10d = 7; });
  file = read_json(sandbox.config_path());
  EXPECT_EQ(file["pending_assignment"]["lease_id"], "L1");
  EXPECT_EQ(file["next_poll_at"], 1000);
  EXPECT_EQ(file["messages_10d"], 7);
  EXPECT_EQ(file["client_secret"], "from-the-tray");
  EXPECT_EQ(file["language"], "en");
}

TEST(ConfigMergeTest, AStartWithNothingToChangeLeavesTheFileAlone) {
  Sandbox sandbox;
  { Client first; }
  const ino_t before = inode_of(sandbox.config_path());
  { Client again; }
  EXPECT_EQ(inode_of(sandbox.config_path()), before) << "an unchanged record was written again";

  // A key that is no field, and a value of the wrong type, make the start write.
  Json file = read_json(sandbox.config_path());
  file["no_such_field"] = 1;
  spit(sandbox.config_path(), to_config_json(file));
  { Client cleaning; }
  EXPECT_FALSE(read_json(sandbox.config_path()).contains("no_such_field"));
  file = read_json(sandbox.config_path());
  file["eligible"] = "yes";
  spit(sandbox.config_path(), to_config_json(file));
  { Client fixing; }
  EXPECT_EQ(read_json(sandbox.config_path())["eligible"], false);
}

TEST(ConfigMergeTest, AFailedSaveKeepsItsChangesForTheNextSave) {
  Sandbox sandbox;
  Client client;
  const auto temp = sandbox.data_dir() / "config.json.tmp";
  std::filesystem::create_directory(temp);  // no temporary file can be made
  const std::string other = client.language() == "en" ? "de" : "en";
  EXPECT_THROW(client.set_language(other), std::system_error);
  std::filesystem::remove(temp);
  client.update_config([](Config& c) { c.messages_10d = 3; });
  const Json file = read_json(sandbox.config_path());
  EXPECT_EQ(file["language"], other);
  EXPECT_EQ(file["messages_10d"], 3);
}

TEST(ConfigMergeTest, AChangeThatFailsClaimsOnlyWhatItChanged) {
  Sandbox sandbox;
  Client command;
  Client tray;
  // A reply that could not be stored: the change fails before it sets the secret it names.
  EXPECT_THROW(command.update_config([](Config&) { throw std::runtime_error("refused"); },
                                     config_fields(&Config::client_secret)),
               std::runtime_error);
  tray.update_config([](Config& c) { c.client_secret = "from-the-tray"; });
  command.update_config([](Config& c) { c.messages_10d = 4; });
  const Json file = read_json(sandbox.config_path());
  EXPECT_EQ(file["client_secret"], "from-the-tray");
  EXPECT_EQ(file["messages_10d"], 4);
}

TEST(ConfigMergeTest, AFileRemovedOrBrokenMeanwhileGetsTheWholeRecord) {
  Sandbox sandbox;
  Client client;
  client.update_config([](Config& c) { c.client_secret = "kept"; });
  for (const std::string broken : {"", "{\"half\": ", "[1, 2]"}) {
    SCOPED_TRACE(broken);
    spit(sandbox.config_path(), broken);
    client.update_config([](Config& c) { ++c.messages_10d; });
    const Json file = read_json(sandbox.config_path());
    EXPECT_EQ(file.size(), 18u);
    EXPECT_EQ(file["client_secret"], "kept");
    EXPECT_EQ(file["installation_id"], client.config().installation_id);
  }
  std::filesystem::remove(sandbox.config_path());
  client.update_config([](Config& c) { ++c.messages_10d; });
  EXPECT_EQ(read_json(sandbox.config_path())["client_secret"], "kept");
}

TEST(ConfigMergeTest, AnIdentityThatAnotherProcessStoredIsNeverReplaced) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.data_dir());
  spit(sandbox.config_path(), R"({"installation_id": "not an id", "language": "en"})");
  Client late;  // renews the identity
  const std::string renewed = late.config().installation_id;
  // Another process renewed it too and saved first.
  const std::string other = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Json file = read_json(sandbox.config_path());
  file["installation_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  spit(sandbox.config_path(), to_config_json(file));
  late.set_language("de");
  EXPECT_NE(renewed, other);
  EXPECT_EQ(read_json(sandbox.config_path())["installation_id"], other);
  EXPECT_EQ(late.config().installation_id, other);
}

// --- The programs as processes.

test::ProcessOptions options_for(const Sandbox& sandbox) {
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  return options;
}

// A coordination server that hands every registration its own secret and every poll an
// assignment that falls due long after the test.
class RegistrationServer {
 public:
  RegistrationServer() {
    server_.handle(
        "/api/v1/register", [this](const httplib::Request& request, httplib::Response& response) {
          const Json body = Json::parse(request.body);
          std::lock_guard lock(mutex_);
          const std::string secret = "secret-" + std::to_string(++count_);
          secrets_[body["installation_id"].get<std::string>()] = secret;
          response.set_content(Json{{"client_secret", secret}, {"messages_10d", 0}}.dump(),
                               "application/json");
        });
    server_.handle("/api/v1/poll", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(Json{{"assignment",
                                 {{"lease_id", "lease-1"},
                                  {"lease_token", "token-1"},
                                  {"due_at", "2099-01-01T00:00:00+00:00"},
                                  {"expires_at", "2099-01-01T00:10:00+00:00"}}},
                                {"poll_after_seconds", 60}}
                               .dump(),
                           "application/json");
    });
  }
  std::string url() const { return server_.url(); }
  // The secret handed to the installation `id`, empty when it never registered.
  std::string secret_of(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(id);
    return it == secrets_.end() ? "" : it->second;
  }

 private:
  test::FakeServer server_;
  std::mutex mutex_;
  int count_ = 0;
  std::map<std::string, std::string> secrets_;
};

TEST(ConfigMergeProcessTest, RegistrationAndLanguageStartsAtOnceLoseNothing) {
  RegistrationServer server;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Sandbox sandbox;  // a fresh data folder each round
    const test::ProcessOptions options = options_for(sandbox);
    std::vector<std::unique_ptr<test::Child>> children;
    children.push_back(std::make_unique<test::Child>(
        test::built_program("kestrova"), std::vector<std::string>{"--server", server.url(), "poll"},
        options));
    for (int i = 0; i < 7; ++i) {
      children.push_back(std::make_unique<test::Child>(
          test::built_program("kestrova"), std::vector<std::string>{"language", "de"}, options));
    }
    for (auto& child : children) {
      const test::ProcessResult r = child->wait(60s);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    const Json file = read_json(sandbox.config_path());
    const std::string id = file["installation_id"];
    EXPECT_FALSE(server.secret_of(id).empty()) << "the stored identity never registered";
    EXPECT_EQ(file["client_secret"], server.secret_of(id));
    EXPECT_EQ(file["language"], "de");
    EXPECT_EQ(file["server"], server.url());
    ASSERT_TRUE(file["pending_assignment"].is_object()) << file.dump();
    EXPECT_EQ(file["pending_assignment"]["lease_id"], "lease-1");
  }
}

TEST(ConfigMergeProcessTest, ALongRunningWriterAndCommandsKeepEachOthersFields) {
  Sandbox sandbox;
  { Client first; }
  const test::ProcessOptions options = options_for(sandbox);
  // Saves messages_10d and latest_version 300 times, like a tray's worker.
  test::Child writer(test::built_program("kestrova_save_loop"), {"300"}, options);
  std::string last_language;
  for (int i = 0; i < 12; ++i) {
    last_language = i % 2 == 0 ? "en" : "de";
    const test::ProcessResult r =
        test::run_process(test::built_program("kestrova"), {"language", last_language}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const test::ProcessResult location = test::run_process(
        test::built_program("kestrova"),
        {"location", "manual", "--latitude", "52.52", "--longitude", std::to_string(13 + i)},
        options);
    ASSERT_EQ(location.status, 0) << location.err;
  }
  const test::ProcessResult done = writer.wait(120s);
  ASSERT_EQ(done.status, 0) << done.err;
  const Json file = read_json(sandbox.config_path());
  EXPECT_EQ(file["language"], last_language) << "the writer put back the language it loaded";
  EXPECT_EQ(file["location_mode"], "manual");
  EXPECT_EQ(file["location_cell"], Json(coarse_cell(52.52, 13 + 11)));
  EXPECT_EQ(file["messages_10d"], 299) << "a command put back the count it loaded";
  EXPECT_TRUE(file["latest_version"].get<std::string>().starts_with("299"));
}

TEST(ConfigMergeProcessTest, CommandsThatOnlyReadWorkWhereNothingCanBeWritten) {
  Sandbox sandbox;
  const test::ProcessOptions options = options_for(sandbox);
  ASSERT_EQ(test::run_process(test::built_program("kestrova"), {"language", "en"}, options).status,
            0);
  const std::string before = slurp(sandbox.config_path());
  // A folder in the place of the temporary file makes every save fail, as a read-only
  // folder or a full disk do (also for root, whom permissions do not stop).
  std::filesystem::create_directory(sandbox.data_dir() / "config.json.tmp");
  if (::geteuid() != 0) ::chmod(sandbox.data_dir().c_str(), 0500);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, "0.1.7\n"},
      {{"--help"}, "usage"},
      {{"history"}, "[]\n"},
      {{"history", "--help"}, "usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const test::ProcessResult r =
        test::run_process(test::built_program("kestrova"), c.args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
  // A change still fails, with the cause, naming the file and not its temporary file.
  const test::ProcessResult change =
      test::run_process(test::built_program("kestrova"), {"language", "de"}, options);
  EXPECT_EQ(change.status, 1);
  EXPECT_NE(change.err.find("cannot write " + sandbox.config_path().string() + ": "),
            std::string::npos)
      << change.err;
  EXPECT_EQ(change.err.find(".tmp"), std::string::npos) << change.err;
  ::chmod(sandbox.data_dir().c_str(), 0700);
  EXPECT_EQ(slurp(sandbox.config_path()), before);
}

}  // namespace
}  // namespace kestrova
