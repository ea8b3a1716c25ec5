// The request layer: what goes on the wire, what a success stores, and how every kind of
// failure is logged and passed on.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/core/transfer/http_common.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "testkit/protocol_fixture.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;
using test::SilentServer;

class RequestTest : public test::ProtocolTest {};

TEST_F(RequestTest, GetAndPostOverHttpAndHttpsCarryTheirHeadersAndBody) {
  FakeServer plain;
  FakeServer secure(test::test_certificates().right_host);
  for (FakeServer* server : {&plain, &secure}) {
    SCOPED_TRACE(server->url());
    server->reply("/api/v1/status", Reply{200, R"({"status": "up"})"});
    server->reply("/api/v1/echo", Reply{200, "[1, 2]"});
    auto client = make_client(server->url());

    EXPECT_EQ(server_request(client->store(), client->context(), "/api/v1/status"),
              Json::parse(R"({"status": "up"})"));
    Json body = Json::object();
    body["text"] = "enthält";
    body["n"] = 1;
    body["none"] = nullptr;
    EXPECT_EQ(server_request(client->store(), client->context(), "/api/v1/echo", body),
              Json::parse("[1, 2]"));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& get = requests[0];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.body, "");
    EXPECT_EQ(get.header("Accept"), "application/json");
    EXPECT_EQ(get.header("User-Agent"), "Kestrova/0.1.7");
    EXPECT_FALSE(get.header("Content-Type"));
    EXPECT_FALSE(get.header("Content-Length"));
    const auto& post = requests[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, R"({"text": "enth\u00e4lt", "n": 1, "none": null})");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Accept"), "application/json");
    EXPECT_FALSE(post.header("Expect"));

    EXPECT_EQ(saved_config()["last_server_contact_at"], "2024-05-01T12:00:00+00:00");
    EXPECT_TRUE(events("server_error").empty());
  }
}

TEST_F(RequestTest, CertificateAuthoritiesNamedByTheEnvironmentAreTrusted) {
  FakeServer secure(test::test_certificates().right_host);
  secure.reply("/api/v1/status", Reply{200, "{}"});
  auto client = make_client(secure.url());
  sandbox.set_env("SSL_CERT_FILE", std::nullopt);
  try {
    server_request(client->store(), client->context(), "/api/v1/status");
    ADD_FAILURE() << "the test CA is trusted without being named";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), FailureKind::tls) << e.what();
  }
  sandbox.set_env("SSL_CERT_DIR", test::test_certificates().trusted_ca_dir.string());
  EXPECT_NO_THROW(server_request(client->store(), client->context(), "/api/v1/status"));
}

TEST_F(RequestTest, AddressKeepsTheBasePathAndDropsTrailingSlashes) {
  FakeServer server;
  server.reply("/api/v1/status", Reply{200, "{}"});
  server.reply("/base/api/v1/status", Reply{200, "{}"});
  auto client = make_client(server.url());
  for (const std::string& base :
       {server.url() + "/", server.url() + "//", server.url() + "/base/"}) {
    client->update_config([&](Config& c) { c.server = base; });
    server_request(client->store(), client->context(), "/api/v1/status");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/v1/status");
  EXPECT_EQ(requests[1].path, "/api/v1/status");
  EXPECT_EQ(requests[2].path, "/base/api/v1/status");
  EXPECT_EQ(request_address("http://h:1//", "/x"), "http://h:1/x");
}

TEST_F(RequestTest, RedirectsAreFollowed) {
  FakeServer server;
  server.handle("/api/v1/status",
                [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/moved"); });
  server.reply("/moved", Reply{200, R"({"status": "down"})"});
  auto client = make_client(server.url());
  EXPECT_EQ(server_request(client->store(), client->context(), "/api/v1/status")["status"], "down");
}

// Every kind of failure: the right exception, a server_error event with the path, the kind
// and the message, and config.json exactly as the last good save left it.
TEST_F(RequestTest, EveryFailureIsLoggedAndLeavesTheFileAsItWas) {
  const auto& certs = test::test_certificates();
  FakeServer plain;
  FakeServer untrusted(certs.untrusted);
  FakeServer wrong_host(certs.wrong_host);
  SilentServer silent;
  SilentServer stalls_after_head("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
  // 4294967496 is 200 once it overflows 32 bits: no success.
  SilentServer overlong_status("HTTP/1.1 4294967496 OK\r\nContent-Length: 2\r\n\r\n{}", true);
  // Lines of a head longer than the transfer library reads (100 KiB), which it reports as a
  // lack of memory.
  SilentServer long_status_line("HTTP/1.1 500 " + std::string(200000, 'x') + "\r\n\r\n", true);
  SilentServer long_header(
      "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200000, 'x') + "\r\nContent-Length: 2\r\n\r\n{}",
      true);
  // A carriage return inside a header's name, which the library refuses as a bad argument.
  SilentServer broken_header_name("HTTP/1.1 200 OK\r\nX-A\rB: 1\r\nContent-Length: 2\r\n\r\n{}",
                                  true);
  plain.reply("/500", Reply{500, R"({"error": "boom"})"});
  plain.reply("/empty", Reply{200, ""});
  plain.reply("/latin1", Reply{200, "{\"x\": \"caf\xe9\"}"});
  plain.reply("/notjson", Reply{200, "<html>hello</html>"});
  plain.handle("/loop",
               [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/loop"); });
  plain.reply("/huge", Reply{200, std::string(16 * 1024 * 1024 + 1, ' ')});
  plain.reply("/limit", Reply{200, "[" + std::string(16 * 1024 * 1024 - 2, ' ') + "]"});
  // A host label longer than 63 characters cannot be looked up: the resolver refuses it
  // without sending a query.
  const std::string unresolvable = "http://" + std::string(70, 'a') + ".example";

  struct Case {
    std::string name;
    std::string server;
    std::string path;
    FailureKind kind;
    std::string logged;  // the kind's name in the event
    int status = 0;
    std::chrono::seconds timeout = 20s;  // short only where the time-out is the failure
  };
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(test::closed_port()), "/api/v1/status",
       FailureKind::connection, "connection"},
      {"unresolvable", unresolvable, "/api/v1/status", FailureKind::name_resolution,
       "name_resolution"},
      {"untrusted certificate", untrusted.url(), "/api/v1/status", FailureKind::tls, "tls"},
      {"wrong host", wrong_host.url(), "/api/v1/status", FailureKind::tls, "tls"},
      {"handshake never completes", "https://127.0.0.1:" + std::to_string(silent.port()),
       "/api/v1/status", FailureKind::timeout, "timeout", 0, 1s},
      {"stalls after its head", "http://127.0.0.1:" + std::to_string(stalls_after_head.port()),
       "/api/v1/poll", FailureKind::timeout, "timeout", 0, 1s},
      {"status of ten digits", "http://127.0.0.1:" + std::to_string(overlong_status.port()),
       "/api/v1/status", FailureKind::malformed_reply, "malformed_reply"},
      {"status line over 100 KiB", "http://127.0.0.1:" + std::to_string(long_status_line.port()),
       "/api/v1/status", FailureKind::malformed_reply, "malformed_reply"},
      {"header over 100 KiB", "http://127.0.0.1:" + std::to_string(long_header.port()),
       "/api/v1/status", FailureKind::malformed_reply, "malformed_reply"},
      {"carriage return in a header's name",
       "http://127.0.0.1:" + std::to_string(broken_header_name.port()), "/api/v1/status",
       FailureKind::malformed_reply, "malformed_reply"},
      {"status 500", plain.url(), "/500", FailureKind::http_status, "http_status", 500},
      {"status 404", plain.url(), "/nothing", FailureKind::http_status, "http_status", 404},
      {"empty body", plain.url(), "/empty", FailureKind::empty_reply, "empty_reply"},
      {"not UTF-8", plain.url(), "/latin1", FailureKind::invalid_utf8, "invalid_utf8"},
      {"not JSON", plain.url(), "/notjson", FailureKind::invalid_json, "invalid_json"},
      {"redirect loop", plain.url(), "/loop", FailureKind::too_many_redirects,
       "too_many_redirects"},
      {"over 16 MiB", plain.url(), "/huge", FailureKind::reply_too_large, "reply_too_large"},
  };

  auto client = make_client(plain.url());
  client->update_config([](Config& c) { c.last_server_contact_at = "2020-01-01T00:00:00+00:00"; });
  // Exactly at the read limit is still read (16 MiB take a while in a sanitizer build).
  server_request(client->store(), client->context(), "/limit", std::nullopt, 20s);
  const std::string good = config_text();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->update_config([&](Config& config) { config.server = c.server; });
    const std::string before = config_text();
    const std::size_t logged = events("server_error").size();
    try {
      server_request(client->store(), client->context(), c.path,
                     c.path == "/api/v1/poll" ? std::optional<Json>(Json::object()) : std::nullopt,
                     c.timeout);
      ADD_FAILURE() << "no failure";
      continue;
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.status)), std::string::npos);
      EXPECT_EQ(c.kind, FailureKind::http_status);
    } catch (const Error& e) {
      EXPECT_EQ(failure_kind(e), c.kind) << e.what();
      EXPECT_EQ(c.status, 0);
    }
    EXPECT_EQ(config_text(), before);
    const auto logged_now = events("server_error");
    ASSERT_EQ(logged_now.size(), logged + 1);
    const Json& event = logged_now.back();
    EXPECT_EQ(event["path"], c.path);
    EXPECT_EQ(event["error"], c.logged);
    EXPECT_FALSE(event["detail"].get<std::string>().empty());
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "path", "error", "detail"}));
  }
  client->update_config([&](Config& config) { config.server = plain.url(); });
  EXPECT_EQ(client->config().last_server_contact_at, Json::parse(good)["last_server_contact_at"]);
}

TEST_F(RequestTest, AFailedSaveIsLoggedAndKeepsTheContactTimeInMemory) {
  FakeServer server;
  server.reply("/api/v1/status", Reply{200, "{}"});
  auto client = make_client(server.url());
  const std::string before = config_text();
  // A folder in the way of the temporary file makes every save fail.
  std::filesystem::create_directory(sandbox.data_dir() / "config.json.tmp");
  EXPECT_THROW(server_request(client->store(), client->context(), "/api/v1/status"),
               std::system_error);
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(client->config().last_server_contact_at, "2024-05-01T12:00:00+00:00");
  const auto logged = events("server_error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], "os_error");
}

TEST_F(RequestTest, AnInterruptEndsAWaitingRequestWithoutAnEvent) {
  SilentServer silent;
  auto client = make_client("http://127.0.0.1:" + std::to_string(silent.port()), 20s);
  install_interrupt_handler();
  std::thread interrupter([] {
    std::this_thread::sleep_for(200ms);
    std::raise(SIGINT);
  });
  EXPECT_THROW(server_request(client->store(), client->context(), "/api/v1/status"), Interrupted);
  interrupter.join();
  reset_interrupt_for_tests();
  std::signal(SIGINT, SIG_DFL);
  EXPECT_TRUE(events("server_error").empty());
}

TEST(RequestPieces, DetailIsTheFirst500CharactersOfTheMessage) {
  const std::string long_message = std::string(799, 'x') + "ä";
  EXPECT_EQ(failure_detail(Error(long_message), 500), std::string(500, 'x'));
  EXPECT_EQ(failure_detail(Error(std::string(499, 'x') + "äöü"), 500), std::string(499, 'x') + "ä");
  // A stray byte becomes U+FFFD, so the event line stays valid UTF-8.
  EXPECT_EQ(failure_detail(Error("a\xff"), 500), "a\xef\xbf\xbd");
}

TEST(RequestPieces, StatusLinesHoldThreeDigitsFrom100To599) {
  const struct {
    const char* line;
    int status;  // 0: no valid status, a malformed answer
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\n", 503, "Service Unavailable"},
      {"HTTP/1.1 404\r\n", 404, ""},
      {"HTTP/2 200 \r\n", 200, ""},
      {"HTTP/1.1 100 Continue", 100, "Continue"},
      {"HTTP/1.1 599 x y", 599, "x y"},
      {"HTTP/2 99999999999 OK\r\n", 0, ""},
      {"HTTP/2 4294967496 OK\r\n", 0, ""},
      {"HTTP/1.1 2147483648 OK", 0, ""},
      {"HTTP/1.1 600 Odd", 0, ""},
      {"HTTP/1.1 099 Odd", 0, ""},
      {"HTTP/1.1 20 OK", 0, ""},
      {"HTTP/1.1 0200 OK", 0, ""},
      {"HTTP/1.1 2x0 OK", 0, ""},
      {"HTTP/1.1 +20 OK", 0, ""},
      {"HTTP/1.1  200 OK", 0, ""},
      {"HTTP/1.1 OK", 0, ""},
      {"HTTP/1.1\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int status = -1;
    std::string reason = "left over";
    EXPECT_EQ(http::detail::parse_status_line(c.line, status, reason), c.status != 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reason, c.reason);
  }
  try {
    http::detail::throw_malformed_status(std::string(100, '9'));
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), FailureKind::malformed_reply);
    EXPECT_TRUE(e.request_sent());
    EXPECT_LT(std::string(e.what()).size(), 140u) << "the field is shown in part";
  }
}

TEST(RequestPieces, RepliesAreDecodedAsUtf8Json) {
  EXPECT_EQ(decode_reply(R"({"a": "ä"})")["a"], "ä");
  EXPECT_EQ(decode_reply("null"), Json(nullptr));
  struct Bad {
    std::string body;
    FailureKind kind;
  };
  for (const Bad& bad : std::vector<Bad>{{"", FailureKind::empty_reply},
                                         {"\"\xc3\"", FailureKind::invalid_utf8},
                                         {"\"\xed\xa0\x80\"", FailureKind::invalid_utf8},
                                         {"{\"a\": 1", FailureKind::invalid_json},
                                         {"   ", FailureKind::invalid_json}}) {
    SCOPED_TRACE(bad.body);
    try {
      decode_reply(bad.body);
      ADD_FAILURE() << "decoded";
    } catch (const ReplyError& e) {
      EXPECT_EQ(e.kind(), bad.kind);
    }
  }
}

}  // namespace
}  // namespace kestrova
