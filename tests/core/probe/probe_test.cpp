// The NEOCP probe against a fake MPC host and a fake coordination server: every outcome
// comes from a real exchange.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <optional>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/probe/probe.hpp"
#include "kestrova/core/state/files.hpp"
#include "testkit/protocol_fixture.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;
using test::SilentServer;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

TEST(ProbeRules, MarkupWindowRoundingAndUserAgent) {
  EXPECT_TRUE(has_html_marker("<html>"));
  EXPECT_TRUE(has_html_marker("abc<HtMl"));
  EXPECT_FALSE(has_html_marker("<!DOCTYPE html>"));
  EXPECT_FALSE(has_html_marker("<htm"));
  EXPECT_FALSE(has_html_marker(""));
  EXPECT_EQ(round_milliseconds(0.4125), 412);
  EXPECT_EQ(round_milliseconds(0.4135), 414);
  EXPECT_EQ(round_milliseconds(0.0004), 0);
  EXPECT_EQ(probe_user_agent("https://example.test"), "Kestrova/0.1.7 (+https://example.test)");
}

TEST(ProbeRules, DetailIsCutToFiveHundredCharactersAndEmptyIsNull) {
  ProbeOutcome outcome;
  outcome.error_class = FailureKind::timeout;
  outcome.error_detail = std::string(300, 'a') + std::string(500, 'b');
  const Json assignment = {{"lease_id", 7}, {"lease_token", "t"}};
  Json report = probe_report(assignment, "id", "secret", outcome, "x", 1, std::nullopt);
  EXPECT_EQ(report["error_detail"], std::string(300, 'a') + std::string(200, 'b'));
  outcome.error_detail.clear();
  report = probe_report(assignment, "id", "secret", outcome, "x", 1, std::nullopt);
  EXPECT_TRUE(report["error_detail"].is_null());
}

class ProbeTest : public test::ProtocolTest {
 protected:
  ProbeTest() {
    coordination.reply("/api/v1/report", Reply{200, R"({"accepted": true, "note": "ok"})"});
  }

  std::unique_ptr<Client> probe_client(const std::string& mpc_url,
                                       std::chrono::seconds probe_timeout = 10s) {
    BuildSettings settings = BuildSettings::from_build();
    settings.mpc_url = mpc_url;
    settings.probe_timeout = probe_timeout;
    settings.request_timeout = 5s;
    auto client = make_client(coordination.url(), std::move(settings));
    client->update_config([](Config& c) {
      c.client_secret = "top-secret";
      c.location_cell = "52.551,13.434";
    });
    return client;
  }

  const Json assignment = {{"lease_id", 41}, {"lease_token", "lease-secret"}, {"extra", true}};
  FakeServer coordination;
};

TEST_F(ProbeTest, EveryOutcomeOfTheDownload) {
  FakeServer mpc(test::test_certificates().right_host);
  const std::string full(2000000, 'n');
  const std::string longer(2000100, 'n');
  const std::string late_html = std::string(512, 'x') + "<html>";
  const std::string early_html = std::string(100, 'x') + "<HTML>" + std::string(100, 'x');
  mpc.reply("/full", Reply{200, full, "text/plain"});
  mpc.reply("/longer", Reply{200, longer, "text/plain"});
  mpc.reply("/empty", Reply{200, "", "text/plain"});
  mpc.reply("/early-html", Reply{200, early_html, "text/html"});
  mpc.reply("/late-html", Reply{200, late_html, "text/plain"});
  mpc.reply("/doctype", Reply{200, "<!DOCTYPE html>", "text/plain"});
  mpc.reply("/no-content", Reply{204, "", "text/plain"});
  mpc.reply("/partial", Reply{206, "abc", "text/plain"});
  mpc.reply("/unavailable", Reply{503, "busy", "text/plain"});
  mpc.handle("/hop1",
             [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/hop2"); });
  mpc.handle("/hop2",
             [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/full"); });
  mpc.handle("/loop",
             [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/loop"); });
  FakeServer untrusted(test::test_certificates().untrusted);
  SilentServer handshake_never_completes;
  SilentServer stalls_after_head("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  SilentServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", true);
  SilentServer no_reason("HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", true);
  // Status codes that no answer may carry; 4294967496 would be 200 after an overflow.
  SilentServer status_of_eleven_digits("HTTP/2 99999999999 OK\r\nContent-Length: 0\r\n\r\n", true);
  SilentServer status_past_32_bits("HTTP/1.1 4294967496 OK\r\nContent-Length: 7\r\n\r\nK24A00A",
                                   true);
  SilentServer status_600("HTTP/1.1 600 OK\r\nContent-Length: 7\r\n\r\nK24A00A", true);
  // The transfer library takes "HTTP/" in any case for a status line.
  SilentServer other_case("HtTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", true);
  // The record keeps the reason phrase as it came; only what is shown is made printable.
  SilentServer escapes("HTTP/1.1 503 \x1b]0;x\x07\r\nContent-Length: 0\r\n\r\n", true);
  SilentServer long_status_line("HTTP/1.1 503 " + std::string(200000, 'x') + "\r\n\r\n", true);
  const auto local = [](const SilentServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/neocp.txt";
  };
  const std::string silent_https =
      "https://127.0.0.1:" + std::to_string(handshake_never_completes.port()) + "/neocp.txt";

  struct Case {
    std::string name;
    std::string url;
    std::string status;
    std::optional<int> http_status;
    std::int64_t bytes;
    std::optional<std::string> hashed;  // the bytes whose hash is reported
    std::optional<std::string> error_class;
    std::optional<std::string> detail;  // exact, when the outcome fixes it
    std::chrono::seconds timeout = 10s;
  };
  const std::string invalid = PROBE_INVALID_DETAIL;
  const std::vector<Case> cases = {
      {"2000000 bytes", mpc.url() + "/full", "up", 200, 2000000, full, {}, {}},
      {"longer than the limit", mpc.url() + "/longer", "down", 200, 2000001,
       longer.substr(0, 2000001), "invalid_response", invalid},
      {"empty", mpc.url() + "/empty", "down", 200, 0, "", "invalid_response", invalid},
      {"<HTML in the window", mpc.url() + "/early-html", "down", 200,
       static_cast<std::int64_t>(early_html.size()), early_html, "invalid_response", invalid},
      {"<html after the window",
       mpc.url() + "/late-html",
       "up",
       200,
       static_cast<std::int64_t>(late_html.size()),
       late_html,
       {},
       {}},
      {"doctype alone", mpc.url() + "/doctype", "up", 200, 15, "<!DOCTYPE html>", {}, {}},
      {"204", mpc.url() + "/no-content", "down", 204, 0, "", "invalid_response", invalid},
      {"206", mpc.url() + "/partial", "down", 206, 3, "abc", "invalid_response", invalid},
      {"404",
       mpc.url() + "/missing",
       "down",
       404,
       0,
       {},
       "http_error",
       "HTTP Error 404: Not Found"},
      {"404 without a reason phrase",
       "http://127.0.0.1:" + std::to_string(no_reason.port()) + "/neocp.txt",
       "down",
       404,
       0,
       {},
       "http_error",
       "HTTP Error 404: "},
      {"503",
       mpc.url() + "/unavailable",
       "down",
       503,
       0,
       {},
       "http_error",
       "HTTP Error 503: Service Unavailable"},
      {"redirect chain", mpc.url() + "/hop1", "up", 200, 2000000, full, {}, {}},
      {"redirect loop",
       mpc.url() + "/loop",
       "down",
       302,
       0,
       {},
       "http_error",
       "HTTP Error 302: Found"},
      {"refused",
       "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/neocp.txt",
       "down",
       {},
       0,
       {},
       "network_error",
       {}},
      // A label longer than 63 characters is refused by the resolver without a query.
      {"unresolvable",
       "https://" + std::string(70, 'a') + ".example/neocp.txt",
       "down",
       {},
       0,
       {},
       "network_error",
       {}},
      {"untrusted certificate",
       untrusted.url() + "/neocp.txt",
       "down",
       {},
       0,
       {},
       "network_error",
       {}},
      {"handshake never completes", silent_https, "down", {}, 0, {}, "network_error", {}, 1s},
      {"stalls after the head",
       "http://127.0.0.1:" + std::to_string(stalls_after_head.port()) + "/neocp.txt",
       "down",
       {},
       0,
       {},
       "timeout",
       {},
       1s},
      {"status of eleven digits",
       local(status_of_eleven_digits),
       "down",
       {},
       0,
       {},
       "malformed_reply",
       {}},
      {"status past 32 bits", local(status_past_32_bits), "down", {}, 0, {}, "malformed_reply", {}},
      {"status 600", local(status_600), "down", {}, 0, {}, "malformed_reply", {}},
      {"status line in another case",
       local(other_case),
       "down",
       503,
       0,
       {},
       "http_error",
       "HTTP Error 503: Busy"},
      {"reason phrase with escapes",
       local(escapes),
       "down",
       503,
       0,
       {},
       "http_error",
       "HTTP Error 503: \x1b]0;x\x07"},
      {"status line over 100 KiB",
       local(long_status_line),
       "down",
       {},
       0,
       {},
       "malformed_reply",
       "The server's answer has a status line or header too long to be read"},
      {"body cut short",
       "http://127.0.0.1:" + std::to_string(cut_short.port()) + "/neocp.txt",
       "down",
       {},
       0,
       {},
       "incomplete_reply",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = probe_client(c.url, c.timeout);
    const Json record = client->probe(assignment);
    EXPECT_EQ(record["status"], c.status);
    EXPECT_EQ(record["http_status"], c.http_status ? Json(*c.http_status) : Json(nullptr));
    EXPECT_EQ(record["bytes"], c.bytes);
    EXPECT_EQ(record["content_sha256"], c.hashed ? Json(sha256_hex(*c.hashed)) : Json(nullptr));
    EXPECT_EQ(record["error_class"], c.error_class ? Json(*c.error_class) : Json(nullptr));
    if (c.detail) {
      EXPECT_EQ(record["error_detail"], *c.detail);
    } else if (c.error_class) {
      ASSERT_TRUE(record["error_detail"].is_string());
      EXPECT_FALSE(record["error_detail"].get<std::string>().empty());
    } else {
      EXPECT_TRUE(record["error_detail"].is_null());
    }
  }
}

TEST_F(ProbeTest, ReportHistoryLineEventAndRequestHeaders) {
  FakeServer mpc(test::test_certificates().right_host);
  mpc.reply("/neocp.txt", Reply{200, "<HTML>", "text/plain"});
  auto client = probe_client(mpc.url() + "/neocp.txt");
  client->set_server("http://127.0.0.1:" + std::to_string(coordination.port()));
  const Json record = client->probe(assignment);

  // The download: one GET with the built-in default server in the User-Agent.
  ASSERT_EQ(mpc.requests().size(), 1u);
  const auto get = mpc.requests()[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.header("user-agent"),
            "Kestrova/0.1.7 (+" + client->build_settings().default_server + ")");
  EXPECT_EQ(get.header("accept-encoding"), "identity");
  EXPECT_FALSE(get.header("accept"));

  // The report, in the request-body form with the German detail escaped.
  ASSERT_EQ(coordination.count("/api/v1/report"), 1u);
  const std::string body = coordination.requests().back().body;
  const Json report = Json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"installation_id", "client_secret", "lease_id",
                                            "lease_token", "status", "checked_at", "latency_ms",
                                            "http_status", "bytes", "content_sha256", "error_class",
                                            "error_detail", "location_cell"}));
  EXPECT_EQ(report["client_secret"], "top-secret");
  EXPECT_EQ(report["lease_token"], "lease-secret");
  EXPECT_EQ(report["lease_id"], 41);
  EXPECT_EQ(report["checked_at"], "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(report["latency_ms"], 0);  // the fake clock stands still
  EXPECT_NE(body.find("enth\\u00e4lt"), std::string::npos);
  EXPECT_NE(body.find("\", \""), std::string::npos);

  // The record: no secrets, the server's reply appended, written as one UTF-8 line.
  EXPECT_FALSE(record.contains("client_secret"));
  EXPECT_FALSE(record.contains("lease_token"));
  EXPECT_EQ(record["server_response"], Json::parse(R"({"accepted": true, "note": "ok"})"));
  const std::string history = test::slurp(client->history_path());
  EXPECT_EQ(history, to_jsonl(record) + "\n");
  EXPECT_NE(history.find("enthält"), std::string::npos);
  EXPECT_EQ(history.find("secret"), std::string::npos);

  const auto probes = events("probe");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].dump(), Json({{"time", probes[0]["time"]},
                                    {"event", "probe"},
                                    {"status", "down"},
                                    {"latency_ms", 0},
                                    {"http_status", 200},
                                    {"error", "invalid_response"}})
                                  .dump());
}

TEST_F(ProbeTest, NothingIsStoredWhenTheReportOrTheAssignmentFails) {
  FakeServer mpc;
  mpc.reply("/neocp.txt", Reply{200, "K24A00A", "text/plain"});
  auto client = probe_client(mpc.url() + "/neocp.txt");

  // No lease_id: the download happens, nothing is sent.
  EXPECT_THROW(client->probe(Json{{"lease_token", "t"}}), Error);
  EXPECT_EQ(mpc.count("/neocp.txt"), 1u);
  EXPECT_EQ(coordination.count("/api/v1/report"), 0u);

  // The report request fails: server_error, no history, no probe event.
  coordination.reply("/api/v1/report", Reply{500, R"({"error": "x"})"});
  EXPECT_THROW(client->probe(assignment), HttpStatusError);
  EXPECT_FALSE(std::filesystem::exists(client->history_path()));
  EXPECT_TRUE(events("probe").empty());
  ASSERT_EQ(events("server_error").size(), 1u);
  EXPECT_EQ(events("server_error")[0]["path"], "/api/v1/report");

  // The history cannot be written: the failure passes on, no probe event.
  coordination.reply("/api/v1/report", Reply{200, "{}"});
  std::filesystem::create_directory(client->history_path());
  EXPECT_ANY_THROW(client->probe(assignment));
  EXPECT_TRUE(events("probe").empty());
}

}  // namespace
}  // namespace kestrova
