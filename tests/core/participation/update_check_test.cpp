// The daily update check, the version sequence and the update line.
#include <gtest/gtest.h>

#include "kestrova/core/participation/update_check.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "kestrova/text/utf8.hpp"
#include "testkit/protocol_fixture.hpp"

namespace kestrova {
namespace {

using test::FakeServer;
using test::Reply;

std::vector<std::string> numbers(const VersionTuple& tuple) {
  std::vector<std::string> out;
  for (const auto& n : tuple) out.push_back(n.digits());
  return out;
}

TEST(VersionTuple, SequencesAndComparison) {
  struct Case {
    std::string version;
    std::vector<std::string> sequence;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"0.1.7", {"0", "1", "7"}, false},
      {"0.1.07", {"0", "1", "7"}, false},
      {"0.1", {"0", "1"}, false},
      {"0.1.10", {"0", "1", "10"}, true},
      {"0.1.7.0", {"0", "1", "7", "0"}, true},
      {"v0.2", {"0", "2"}, true},
      {"0.1.7-beta", {"0", "1", "7"}, false},
      {"0.1.7b2", {"0", "1", "72"}, true},
      {"1..2", {"1", "0", "2"}, true},
      {"abc", {"0"}, false},
      {"", {"0"}, false},
      {".", {"0", "0"}, false},
      {"0.0.99999999999999999999999999", {"0", "0", "99999999999999999999999999"}, false},
      {"0.1.000000000000000000000000008", {"0", "1", "8"}, true},
      {"0.1.123456789012345678901234567890", {"0", "1", "123456789012345678901234567890"}, true},
      {" 0.1.8 ", {"0", "1", "8"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(numbers(version_tuple(c.version)), c.sequence);
    EXPECT_EQ(is_newer_version(c.version), c.newer);
  }
  EXPECT_LT(version_tuple("0.1.99999999999999999999"), version_tuple("0.1.100000000000000000000"));
  EXPECT_LT(version_tuple("9"), version_tuple("10"));
  EXPECT_EQ(version_tuple("1.02"), version_tuple("1.2"));
}

TEST(VersionsText, LinesKeysAndValues) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"plain", "version=0.1.8\n", "0.1.8"},
      {"white space around", " \t version \t=  0.1.8 \t\r\n", "0.1.8"},
      {"later wins", "version=0.1.8\nversion=0.1.9\n", "0.1.9"},
      {"value with =", "version=a=b", "a=b"},
      {"capital V", "Version=0.2.0\n", std::nullopt},
      {"empty value", "version=\n", ""},
      {"no = at all", "version 0.2\n", std::nullopt},
      {"CR only", "x=1\rversion=0.3\rother=2", "0.3"},
      {"vertical tab", "x=1\vversion=0.4", "0.4"},
      {"form feed", "x=1\fversion=0.5", "0.5"},
      {"group separator", "x=1\x1dversion=0.6", "0.6"},
      {"next line", "x=1\xc2\x85version=0.7", "0.7"},
      {"line separator", "x=1\xe2\x80\xa8version=0.8", "0.8"},
      {"paragraph separator", "x=1\xe2\x80\xa9version=0.9", "0.9"},
      {"no-break space trimmed", "version=\xc2\xa0 1.0\xe3\x80\x80", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = parse_versions_text(*decode_utf8(c.text));
    const auto it = values.find("version");
    EXPECT_EQ(it == values.end() ? std::nullopt : std::optional<std::string>(it->second),
              c.version);
  }
  EXPECT_EQ(split_lines(U"a\r\nb\n\nc\n"), (std::vector<std::u32string>{U"a", U"b", U"", U"c"}));
}

TEST(FormEncoding, QueryAndFragmentForm) {
  EXPECT_EQ(form_encode("AZaz09_.-~"), "AZaz09_.-~");
  EXPECT_EQ(form_encode("a b+c/d=e:f&g"), "a+b%2Bc%2Fd%3De%3Af%26g");
  EXPECT_EQ(form_encode("ä"), "%C3%A4");
  EXPECT_EQ(form_encode_pairs({{"installation_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}),
            "installation_id=0f8fad5b-d9cb-469f-a165-70867728950e");
}

class UpdateCheckTest : public test::ProtocolTest {
 protected:
  void SetUp() override { client = make_client(server.url() + "/"); }
  void versions(const std::string& body, int status = 200) {
    server.reply("/versions.txt", Reply{status, body, "text/plain"});
  }
  void next_day() {
    ++day;
    clock->set_local_date("2024-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day));
  }

  FakeServer server;
  std::unique_ptr<Client> client;
  int day = 1;
};

TEST_F(UpdateCheckTest, OncePerLocalDateWithTheQueryAndOnlyTheUserAgent) {
  versions("version=0.1.8\n");
  auto result = client->check_update();
  EXPECT_EQ(result.latest_version, "0.1.8");
  EXPECT_TRUE(result.notice_due);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "installation_id=" + client->config().installation_id);
  EXPECT_EQ(requests[0].header("User-Agent"), "Kestrova/0.1.7");
  EXPECT_FALSE(requests[0].header("Accept"));
  const Json saved = saved_config();
  EXPECT_EQ(saved["last_update_check_date"], "2024-05-01");
  EXPECT_EQ(saved["latest_version"], "0.1.8");
  EXPECT_TRUE(saved["last_server_contact_at"].is_null()) << "not a request of the request layer";

  // The rest of the day is local, also when the first check failed.
  versions("version=0.1.9\n");
  EXPECT_EQ(client->check_update().latest_version, "0.1.8");
  EXPECT_EQ(server.requests().size(), 1u);
  next_day();
  versions("", 500);
  client->check_update();
  client->check_update();
  EXPECT_EQ(server.requests().size(), 2u);

  // A stored date after today (the clock was set back) differs from today.
  client->update_config([](Config& c) { c.last_update_check_date = "2030-01-01"; });
  versions("version=0.1.9\n");
  EXPECT_EQ(client->check_update().latest_version, "0.1.9");
  EXPECT_EQ(saved_config()["last_update_check_date"], "2024-05-02");
}

TEST_F(UpdateCheckTest, FailuresAreLoggedAndSwallowed) {
  client->update_config([](Config& c) { c.latest_version = "0.1.8"; });
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string kind;
  };
  std::string cut(16383, ' ');
  cut += "\xc3\xa4";  // the limit falls inside the two bytes of ä
  const std::vector<Case> cases = {
      {"404", "version=9.9\n", 404, "http_status"},
      {"not UTF-8", "version=0.2\xff\n", 200, "invalid_utf8"},
      {"cut inside a character", cut + "\nversion=9.9\n", 200, "invalid_utf8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_day();
    versions(c.body, c.status);
    const auto result = client->check_update();
    EXPECT_EQ(result.latest_version, "0.1.8");
    const auto logged = events("update_check_error");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back()["error"], c.kind);
    EXPECT_LE(character_count(logged.back()["detail"].get<std::string>()), 300u);
    EXPECT_EQ(saved_config()["last_update_check_date"], clock->local_date());
  }
  // No connection at all.
  next_day();
  client->update_config(
      [](Config& c) { c.server = "http://127.0.0.1:" + std::to_string(test::closed_port()); });
  EXPECT_EQ(client->check_update().latest_version, "0.1.8");
  EXPECT_EQ(events("update_check_error").back()["error"], "connection");
  EXPECT_TRUE(events("server_error").empty());
}

TEST_F(UpdateCheckTest, OnlyTheFirst16384BytesCount) {
  // A version line cut at the limit counts with the part that was read.
  std::string body(16384 - 14, '#');
  body += "\nversion=0.1.89";  // the "9" lies beyond the limit
  body += std::string(20000 - body.size(), '#');
  versions(body);
  EXPECT_EQ(client->check_update().latest_version, "0.1.8");
  EXPECT_TRUE(events("update_check_error").empty());
}

TEST_F(UpdateCheckTest, ASaveFailureBeforeTheRequestPassesOn) {
  versions("version=0.1.8\n");
  std::filesystem::create_directory(sandbox.data_dir() / "config.json.tmp");
  EXPECT_THROW(client->check_update(), std::system_error);
  EXPECT_EQ(client->config().last_update_check_date, "2024-05-01");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCheckTest, NoticeIsDueOncePerDateWhileAnUpdateIsAvailable) {
  versions("version=0.1.7\n");
  EXPECT_FALSE(client->check_update().notice_due);
  EXPECT_FALSE(client->update_available());
  EXPECT_EQ(client->update_text(), "Version 0.1.7 is current");

  next_day();
  versions("version=0.2\n");
  EXPECT_TRUE(client->check_update().notice_due);
  EXPECT_TRUE(client->check_update().notice_due);
  EXPECT_EQ(client->update_text(), "Update 0.2 available – open download");
  client->mark_update_notice();
  EXPECT_EQ(saved_config()["last_update_notice_date"], "2024-05-02");
  EXPECT_FALSE(client->check_update().notice_due);
  next_day();
  EXPECT_TRUE(client->check_update().notice_due);

  // An empty version leaves the stored one.
  next_day();
  versions("version=\n");
  EXPECT_EQ(client->check_update().latest_version, "0.2");

  // The server's version is stored as it came and shown as printable text, cut.
  next_day();
  const std::string hostile = "9.0\x1b]0;x\x07\xc2\x9b" + std::string(1000, '9');
  versions("version=" + hostile + "\n");
  EXPECT_EQ(client->check_update().latest_version, hostile);
  EXPECT_EQ(saved_config()["latest_version"], hostile);
  EXPECT_EQ(client->update_text(), "Update 9.0\\x1b]0;x\\x07\\xc2\\x9b" + std::string(474, '9') +
                                       "... available – open download");
}

TEST_F(UpdateCheckTest, DownloadPageByLanguage) {
  EXPECT_EQ(client->open_download_page(), server.url() + "/downloads.html");
  client->set_language("de");
  EXPECT_EQ(client->open_download_page(), server.url() + "/download.html");
  EXPECT_EQ(client->update_text(), "Version 0.1.7 ist aktuell");
  EXPECT_EQ(launcher->opened(), (std::vector<std::string>{server.url() + "/downloads.html",
                                                          server.url() + "/download.html"}));
}

}  // namespace
}  // namespace kestrova
