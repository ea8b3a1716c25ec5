// The local coordination server as a process, with the real kestrova program against it:
// register, polls that carry out an assignment, status after a report, map with a ticket the
// server accepts, refused reports, request validation over HTTP, the pages, the state file
// across a restart, and the script that starts both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "kestrova/build_settings.hpp"
#include "kestrova/text/json_forms.hpp"
#include "testkit/opener.hpp"
#include "testkit/process.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::ProcessResult;
using test::slurp;

const std::string KEY = "local-server-test-key-0123456789";

// The server program on 127.0.0.1 at a port the system picks.
class LocalServer {
 public:
  explicit LocalServer(std::vector<std::string> args = {}) {
    test::ProcessOptions options;
    options.env["KESTROVA_SERVER_KEY"] = KEY;
    args.insert(args.begin(), {"--port", "0"});
    child_ =
        std::make_unique<test::Child>(test::built_program("kestrova-local-server"), args, options);
    const std::string marker = "listening on http://127.0.0.1:";
    std::string out;
    const bool up = child_->wait_for_output(
        [&](const std::string& text) {
          out = text;
          return text.find('\n', text.find(marker)) != std::string::npos &&
                 text.find(marker) != std::string::npos;
        },
        10s);
    if (!up) throw std::runtime_error("the local server did not start: " + out);
    port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ProcessResult stop() {
    child_->send_signal(SIGTERM);
    return child_->wait(10s);
  }
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") const {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path, body, type);
  }
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) const {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path, headers);
  }

 private:
  std::unique_ptr<test::Child> child_;
  int port_ = 0;
};

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = sandbox.home() / "bin";
    record = test::install_recording_opener(bin);
    path = bin.string() + ":" + std::getenv("PATH");
  }

  ProcessResult kestrova(const LocalServer& server, const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    options.env["PATH"] = path;
    std::vector<std::string> all = {"--server", server.url()};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_process(test::built_program("kestrova"), all, options);
  }

  Json config() { return Json::parse(slurp(sandbox.config_path())); }

  std::string presence() {
    const Json c = config();
    return Json{{"installation_id", c["installation_id"]},
                {"client_secret", c["client_secret"]},
                {"version", "0.1.7"},
                {"platform", "Linux"},
                {"location_mode", "ip"},
                {"location_cell", nullptr}}
        .dump();
  }

  std::string report(const Json& assignment, const Json& token) {
    const Json c = config();
    return Json{{"installation_id", c["installation_id"]},
                {"client_secret", c["client_secret"]},
                {"lease_id", assignment["lease_id"]},
                {"lease_token", token},
                {"status", "up"},
                {"checked_at", "2024-05-01T12:00:07+00:00"},
                {"latency_ms", 412},
                {"http_status", 200},
                {"bytes", 5000},
                {"content_sha256", std::string(64, 'c')},
                {"error_class", nullptr},
                {"error_detail", nullptr},
                {"location_cell", "52.551,13.434"}}
        .dump();
  }

  std::string opened() {
    for (int i = 0; i < 300 && !std::filesystem::exists(record); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    return std::filesystem::exists(record) ? slurp(record) : "";
  }

  test::Sandbox sandbox;
  std::filesystem::path record;
  std::string path;
};

TEST_F(LocalServerTest, RegisterStatusAfterAReportAndAMapWhoseTicketTheServerAccepts) {
  LocalServer server({"--due-delay", "0"});
  ProcessResult r = kestrova(server, {"register"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json registered = Json::parse(r.out);
  EXPECT_EQ(registered["messages_10d"], 0);
  EXPECT_EQ(registered["viewer_allowed"], true);
  EXPECT_FALSE(registered.contains("client_secret"));
  EXPECT_EQ(config()["client_secret"].get<std::string>().size(), 43u);

  r = kestrova(server, {"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["status"], "unknown");

  const auto polled = server.post("/api/v1/poll", presence());
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->status, 200) << polled->body;
  const Json assignment = Json::parse(polled->body)["assignment"];
  const std::string token = assignment["lease_token"];

  // A token whose signature was changed is refused, and so is any report of a lease after
  // its first.
  std::string forged = token;
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  auto answer = server.post("/api/v1/report", report(assignment, forged));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(Json::parse(answer->body)["error"], "lease_invalid");
  answer = server.post("/api/v1/report", report(assignment, token));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  answer = server.post("/api/v1/report", report(assignment, token));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 409);
  EXPECT_EQ(Json::parse(answer->body)["error"], "lease_used");

  r = kestrova(server, {"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json status = Json::parse(r.out);
  EXPECT_EQ(status["status"], "up");
  EXPECT_EQ(status["regional_disagreement"], false);
  EXPECT_EQ(status["reporting_stations"], 1);
  EXPECT_EQ(status["reporting_providers"], 1);
  EXPECT_EQ(status["up_stations"], 1);
  EXPECT_EQ(status["down_stations"], 0);

  r = kestrova(server, {"map"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string address = opened();
  EXPECT_EQ(address, r.out);
  const std::string prefix = server.url() + "/map.html#access=";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  const auto amp = address.find("&expires=");
  ASSERT_NE(amp, std::string::npos);
  const std::string ticket = address.substr(prefix.size(), amp - prefix.size());

  const auto map = server.get("/api/v1/map", {{"Authorization", "Bearer " + ticket}});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->status, 200) << map->body;
  const Json data = Json::parse(map->body);
  EXPECT_EQ(data["status"]["status"], "up");
  EXPECT_EQ(data["cells"], Json::parse(R"([{"cell": "52.551,13.434", "up": 1, "down": 0}])"));
  const auto refused = server.get("/api/v1/map", {{"Authorization", "Bearer " + ticket + "x"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // The server's own limit: a second ticket within a minute is refused with 429.
  const Json c = config();
  const auto again = server.post(
      "/api/v1/viewer-token",
      Json{{"installation_id", c["installation_id"]}, {"client_secret", c["client_secret"]}}
          .dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 429);
}

// The whole participation cycle with the real program: polls until the assignment falls
// due, the probe, its report accepted and counted in the status. The probe's HTTPS request
// goes through a proxy address where nothing listens (the coordination server is reached
// directly), so nothing leaves the machine and the outcome is an honest "down".
TEST_F(LocalServerTest, PollsCarryOutAnAssignmentAndTheServerCountsItsReport) {
  LocalServer server({"--due-delay", "4", "--poll-after", "15"});
  const int closed_port = [] {
    // A port that was free a moment ago and has no listener now.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
  }();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port);
  const auto poll = [&] {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    options.env["PATH"] = path;
    options.env["https_proxy"] = proxy;
    options.env["HTTPS_PROXY"] = proxy;
    options.env["no_proxy"] = "127.0.0.1";
    options.env["NO_PROXY"] = "127.0.0.1";
    return test::run_process(test::built_program("kestrova"), {"--server", server.url(), "poll"},
                             options);
  };

  ProcessResult r = poll();
  ASSERT_EQ(r.status, 0) << r.err;
  const Json pending = config()["pending_assignment"];
  ASSERT_TRUE(pending.is_object()) << r.out;
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "history.jsonl"));

  // Poll until the assignment has been carried out; it falls due four seconds after it was
  // handed out and is started up to one second early.
  for (int i = 0; i < 40 && !config()["pending_assignment"].is_null(); ++i) {
    std::this_thread::sleep_for(250ms);
    r = poll();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(config()["pending_assignment"].is_null()) << "the assignment was never carried out";
  EXPECT_EQ(r.out.find(config()["client_secret"].get<std::string>()), std::string::npos);

  const std::string history = slurp(sandbox.data_dir() / "history.jsonl");
  ASSERT_EQ(std::count(history.begin(), history.end(), '\n'), 1) << history;
  const Json measured = Json::parse(history);
  EXPECT_EQ(measured["status"], "down");
  EXPECT_EQ(measured["lease_id"], pending["lease_id"]);
  EXPECT_FALSE(measured["error_class"].is_null());
  EXPECT_FALSE(measured.contains("lease_token"));
  EXPECT_FALSE(measured.contains("client_secret"));

  r = kestrova(server, {"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json status = Json::parse(r.out);
  EXPECT_EQ(status["status"], "down");
  EXPECT_EQ(status["reporting_stations"], 1);
  EXPECT_EQ(status["down_stations"], 1);
}

TEST_F(LocalServerTest, MalformedOversizedAndUnauthenticatedRequestsChangeNothing) {
  test::TempDir dir;
  const auto state = dir.path() / "state.json";
  LocalServer server({"--state", state.string()});
  ASSERT_EQ(kestrova(server, {"register"}).status, 0);
  const std::string before = slurp(state);
  EXPECT_NE(before.find(config()["installation_id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    const char* what;
    std::string path, body, type;
    int status;
  };
  const std::vector<Case> cases = {
      {"oversized", "/api/v1/register", std::string(20000, ' '), "application/json", 413},
      {"not JSON", "/api/v1/register", "installation_id=1", "application/json", 400},
      {"nested too deep", "/api/v1/register", std::string(5000, '[') + std::string(5000, ']'),
       "application/json", 400},
      {"another type", "/api/v1/poll", presence(), "text/plain", 415},
      {"a wrong secret", "/api/v1/poll",
       [&] {
         Json body = Json::parse(presence());
         body["client_secret"] = "guess";
         return body.dump();
       }(),
       "application/json", 401},
      {"a report without a lease", "/api/v1/report", "{}", "application/json", 400},
      {"no such call", "/api/v1/unknown", "{}", "application/json", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = server.post(c.path, c.body, c.type);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(Json::parse(answer->body).contains("error")) << answer->body;
    EXPECT_EQ(slurp(state), before);
  }
}

// Clients that send their request a byte at a time, more of them than a fixed pool of 64
// workers would hold: each is cut off with 408 once its request has taken 10 seconds (the
// bytes keep coming, each sooner than the 5-second wait for data would end), and the server
// answers others throughout.
TEST_F(LocalServerTest, SlowClientsAreCutOffAndLeaveTheServerAnswering) {
  LocalServer server;
  const std::string request = "POST /api/v1/register HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    slow.push_back(fd);
  }
  const auto started = std::chrono::steady_clock::now();
  // A byte from each every second, until the server has answered it.
  std::thread trickle([&] {
    for (std::size_t at = 0; at < 14; ++at) {
      for (const int fd : slow) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) == 0) ::send(fd, &request[at], 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_until(started + std::chrono::seconds(at + 1));
    }
  });
  const ProcessResult registered = kestrova(server, {"register"});
  EXPECT_EQ(registered.status, 0) << registered.err;
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(5s);
  while (std::chrono::steady_clock::now() - started < 13s) {
    const auto asked = std::chrono::steady_clock::now();
    const auto versions = client.Get("/versions.txt");
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    std::this_thread::sleep_for(500ms);
  }
  trickle.join();

  // Each slow client has the answer and the end of its connection.
  const std::string cut_off =
      "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: 84\r\n\r\n"
      R"({"error":"request_timeout","message":"the request did not arrive within 10 seconds"})";
  int answered = 0;
  for (const int fd : slow) {
    std::string answer;
    char buffer[512];
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 3000) != 1) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer == cut_off) {
      ++answered;
    } else if (answered >= 0) {
      ADD_FAILURE() << "answered with [" << answer << "]";  // the first such answer only
      answered = -1000;
    }
    ::close(fd);
  }
  EXPECT_EQ(answered, 200);
}

TEST_F(LocalServerTest, ARestartWithTheStateFileKeepsTheInstallations) {
  test::TempDir dir;
  const auto state = dir.path() / "state.json";
  {
    LocalServer server({"--state", state.string()});
    ASSERT_EQ(kestrova(server, {"register"}).status, 0);
    const ProcessResult stopped = server.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }
  const std::string secret = config()["client_secret"];
  LocalServer restarted({"--state", state.string()});
  // Only a known installation with its own secret may poll.
  const auto polled = restarted.post("/api/v1/poll", presence());
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, 200) << polled->body;
  ASSERT_EQ(kestrova(restarted, {"register"}).status, 0);
  EXPECT_EQ(config()["client_secret"], secret);

  const ProcessResult stopped = restarted.stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // A file that is not whole, or holds a time no clock reaches, is refused and named.
  const std::string id = config()["installation_id"];
  Json far = Json::parse(slurp(state));
  far["installations"][id]["first_seen"] = 1e300;
  for (const auto& [text, named] :
       {std::pair{std::string("{\"format\": 1}"), std::string("state.installations is missing")},
        std::pair{far.dump(), "installations." + id + ".first_seen must be a whole number"}}) {
    test::spit(state, text);
    test::ProcessOptions options;
    options.env["KESTROVA_SERVER_KEY"] = KEY;
    const ProcessResult broken = test::run_process(test::built_program("kestrova-local-server"),
                                                   {"--state", state.string()}, options);
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("the state file " + state.string() + " cannot be used: " + named),
              std::string::npos)
        << broken.err;
  }
}

TEST_F(LocalServerTest, PagesAndVersions) {
  LocalServer server({"--latest-version", "0.1.9"});
  struct Case {
    const char* path;
    const char* marker;
  };
  for (const Case& c : std::vector<Case>{{"/", "<html lang=\"en\">"},
                                         {"/download.html", "<html lang=\"de\">"},
                                         {"/downloads.html", "<h1>Downloads</h1>"},
                                         {"/hilfe.html", "<h1>Hilfe</h1>"},
                                         {"/help.html", "<h1>Help</h1>"},
                                         {"/karte.html", "<script src=\"/map.js\""},
                                         {"/map.html", "<h1>Status map</h1>"},
                                         {"/map.js", "location.hash"}}) {
    SCOPED_TRACE(c.path);
    const auto page = server.get(c.path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(c.marker), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
  }
  const auto missing = server.get("/nothing.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const auto versions = server.get("/versions.txt?installation_id=x");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->body, "version=0.1.9\n");
  // Untold, the server names the version of the client built with it: no update to offer.
  LocalServer untold;
  const auto current = untold.get("/versions.txt");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->body, "version=" + std::string(build::VERSION) + "\n");
}

TEST_F(LocalServerTest, NoSigningKeyNoStart) {
  test::ProcessOptions options;
  options.env["KESTROVA_SERVER_KEY"] = std::nullopt;
  ProcessResult r = test::run_process(test::built_program("kestrova-local-server"), {}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("signing key"), std::string::npos) << r.err;
  options.env["KESTROVA_SERVER_KEY"] = "short";
  r = test::run_process(test::built_program("kestrova-local-server"), {}, options);
  EXPECT_EQ(r.status, 2);
}

// The script behind scripts/run.sh, with `register` in place of `run`: it starts the server,
// runs the command in a data directory of its own and stops the server afterwards.
TEST_F(LocalServerTest, TheRunScriptStartsAServerAndLeavesTheUsersDataAlone) {
  test::ProcessOptions options;
  options.env = sandbox.child_env();
  options.env["PATH"] = path;
  const ProcessResult r = test::run_process(
      std::filesystem::path(KESTROVA_TEST_SOURCE_DIR) / ".." / "scripts" / "local_run.sh",
      {KESTROVA_BIN_DIR, "register"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["viewer_allowed"], true);
  EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir()));

  const std::string marker = "Local coordination server: http://127.0.0.1:";
  const auto at = r.err.find(marker);
  ASSERT_NE(at, std::string::npos) << r.err;
  const int port = std::stoi(r.err.substr(at + marker.size()));
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  EXPECT_FALSE(client.Get("/versions.txt")) << "the server still runs";
  const std::string data = r.err.substr(r.err.find("Data directory for this run: ") + 29);
  EXPECT_FALSE(std::filesystem::exists(data.substr(0, data.find('\n'))));
}

}  // namespace
}  // namespace kestrova
