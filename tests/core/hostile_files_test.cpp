// Local files that a crash, an older version or a hostile server left behind: nested without
// end, holding echoed secrets. Each one fails with a message naming the file or is read
// around, and no reader or writer recurses without bound.
#include <gtest/gtest.h>

#include <string>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/core/state/secrets.hpp"
#include "kestrova/core/support/diagnostics.hpp"
#include "kestrova/text/json_limits.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::slurp;
using test::spit;

std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonLimitsTest, DepthIsCountedOutsideStringsOnly) {
  EXPECT_TRUE(json_depth_within(nested(MAX_JSON_DEPTH)));
  EXPECT_FALSE(json_depth_within(nested(MAX_JSON_DEPTH + 1)));
  EXPECT_TRUE(json_depth_within("\"" + std::string(1000, '[') + "\""));
  EXPECT_TRUE(json_depth_within(R"(["\"[[[", {"a": "\\"}])", 2));
  EXPECT_FALSE(json_depth_within(R"([{"a": [1]}])", 2));
  EXPECT_THROW(parse_bounded_json(nested(300)), JsonTooDeep);
  EXPECT_EQ(parse_bounded_json(nested(3)), Json::parse("[[[1]]]"));
  // A NUL byte is no end of the text: what follows it must not be ignored.
  using namespace std::string_view_literals;
  for (const std::string_view text : {"{\"a\":1}\0junk"sv, "{\"a\":1}\0"sv, "{\"a\":\"x\0y\"}"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_THROW(parse_bounded_json(text), Json::parse_error);
    EXPECT_TRUE(parse_bounded_json_or_discarded(text).is_discarded());
  }
  EXPECT_EQ(parse_bounded_json_or_discarded("{\"a\":1}"), Json::parse("{\"a\":1}"));
  EXPECT_TRUE(parse_bounded_json_or_discarded(nested(300)).is_discarded());
  // Writers refuse what no reader lets in, instead of running out of stack.
  Json deep = 1;
  for (std::size_t i = 0; i < MAX_JSON_DEPTH + 1; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(to_jsonl(deep), std::length_error);
  EXPECT_THROW(to_config_json(deep), std::length_error);
}

TEST(SecretsTest, RemovedAtEveryDepthWithTheRestInOrder) {
  Json value = Json::parse(R"({"b": 1, "client_secret": "s", "a": [{"lease_token": "t",
      "k": {"client_secret": {"lease_token": 1}}}, "client_secret"]})");
  EXPECT_TRUE(remove_secrets(value));
  EXPECT_EQ(to_jsonl(value), R"({"b":1,"a":[{"k":{}},"client_secret"]})");
  EXPECT_FALSE(remove_secrets(value));
}

class HostileFilesTest : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
};

TEST_F(HostileFilesTest, AConfigNestedTooDeepStopsTheStartNamingTheFile) {
  std::filesystem::create_directories(sandbox.data_dir());
  const std::string text = R"({"language": "en", "x": )" + nested(60000) + "}";
  spit(sandbox.config_path(), text);
  try {
    Client client;
    ADD_FAILURE() << "the start went on";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(sandbox.config_path().string() + " is not valid JSON"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(slurp(sandbox.config_path()), text);
}

TEST_F(HostileFilesTest, HistoryLinesTooDeepAreSkippedAndOldEchoedSecretsNeverLeave) {
  Connections env;
  env.launcher = std::make_shared<test::RecordingLauncher>();
  Client client(std::move(env));
  const std::string good = R"({"checked_at": "2024-05-01T12:00:00+00:00", "status": "up"})";
  const std::string echoed =
      R"({"checked_at": "2024-05-01T12:01:00+00:00", "status": "down", "lease_token": "t1",)"
      R"( "server_response": {"accepted": true, "client_secret": "s1", "x": [{"lease_token": "t2"}]}})";
  const std::string deep = R"({"status": "up", "server_response": )" + nested(30000) + "}";
  spit(client.history_path(), good + "\n" + deep + "\n" + echoed + "\n");

  const std::vector<Json> records = client.history(10);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["server_response"], Json::parse(R"({"accepted": true, "x": [{}]})"));
  EXPECT_FALSE(records[1].contains("lease_token"));

  const auto no_secret = [](const std::string& text) {
    for (const char* secret : {"s1", "t1", "t2"}) {
      EXPECT_EQ(text.find(std::string("\"") + secret + "\""), std::string::npos) << text;
    }
  };
  for (const char* form : {"csv", "txt"}) {
    const std::filesystem::path archive = client.export_history(form);
    no_secret(slurp(archive));
  }
  const std::filesystem::path first_page = client.open_history();
  for (const auto& entry : std::filesystem::directory_iterator(first_page.parent_path())) {
    if (entry.path().extension() == ".html") no_secret(slurp(entry.path()));
  }

  // The diagnostics package carries the lines as they are, but never a secret member.
  const std::string lines = without_secret_lines(good + "\n" + echoed + "\r\n{broken\n");
  EXPECT_EQ(lines.substr(0, good.size() + 1), good + "\n");
  no_secret(lines);
  EXPECT_NE(lines.find("\"accepted\":true"), std::string::npos);
  EXPECT_TRUE(lines.ends_with("}\r\n{broken\n")) << lines;
}

}  // namespace
}  // namespace kestrova
