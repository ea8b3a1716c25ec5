// The local coordination server (local_server/): requests through its real routes (the
// Service's handlers installed on an httplib server, fed from memory through the server's
// own request processing) and its state file restored as at a start.
//
// The input is cut at NUL into steps; the first byte of each names it, the rest is its text:
//   r p R v  a POST to /api/v1/register, /poll, /report or /viewer-token with the text as
//            its JSON body
//   m        GET /api/v1/map with the text as the value of the Authorization header
//   s        GET /api/v1/status
//   h        the text sent as it is: any request, or several
//   S        the text as the state file, read as the start reads --state (a refused file
//            leaves the state as it was)
//   t        the clock moves on by the text's decimal seconds (at most 400 days)
// Other steps do nothing. In the texts of r, p, R, v and m, "$secret", "$lease_id",
// "$lease_token" and "$ticket" stand for the last client secret, assignment and map ticket
// that an answer handed out, so that runs get past the checks of secrets and signatures.
//
// No request may end in an exception (httplib answers those with status 500), every answer
// of the API must be a JSON object, and after every step the state must read back as itself.
#include <array>

#include "kestrova/text/json_limits.hpp"
#include "local_server/coordinator.hpp"
#include "local_server/http_service.hpp"
#include "support.hpp"

using namespace kestrova;
namespace ls = kestrova::local_server;

namespace {

constexpr ls::Seconds kStart = 1714564800;
constexpr ls::Seconds kLongestStep = 400LL * 24 * 3600;
constexpr int kMostRequests = 16;  // in one "h" step

// A connection in memory: reads the request bytes, keeps what is written.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}
  bool is_readable() const override { return !input_.empty(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, input_.size());
    std::copy_n(input_.data(), n, ptr);
    input_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  bool exhausted() const { return input_.empty(); }
  const std::string& output() const { return output_; }

 private:
  std::string_view input_;
  std::string output_;
};

// The server's request processing, which its connections run, reachable from memory.
class MemoryServer : public ls::BoundedServer {
 public:
  using httplib::Server::process_request;
};

ls::Settings settings() {
  ls::Settings s;
  s.key = "fuzz-signing-key-0123456789abcdef";
  return s;
}

struct Harness {
  ls::Coordinator coordinator{settings()};
  const Json empty_state = coordinator.state();
  ls::Seconds now = kStart;
  ls::Service service{coordinator, std::nullopt, [this] { return now; }};
  MemoryServer server;
  std::filesystem::path state_file = fuzz::scratch() / "state.json";
  // What the answers handed out, by placeholder.
  std::array<std::pair<std::string, std::string>, 4> handed_out{
      {{"$secret", ""}, {"$lease_id", ""}, {"$lease_token", ""}, {"$ticket", ""}}};

  Harness() { service.install(server); }

  void reset() {
    coordinator.restore(empty_state);
    now = kStart;
    for (auto& [name, value] : handed_out) value.clear();
  }

  std::string filled(std::string_view text) const {
    std::string out(text);
    for (const auto& [name, value] : handed_out) {
      for (std::size_t at = 0; (at = out.find(name, at)) != std::string::npos;) {
        out.replace(at, name.size(), value);
        at += value.size();
      }
    }
    return out;
  }

  void keep(const char* placeholder, const Json& value) {
    if (!value.is_string()) return;
    for (auto& [name, kept] : handed_out) {
      if (name == placeholder) kept = value.get<std::string>();
    }
  }

  // Runs the requests in `bytes`; returns the answers as they were written.
  std::string serve(std::string_view bytes, int most) {
    MemoryStream stream(bytes);
    bool closed = false;
    for (int i = 0; i < most && !closed && !stream.exhausted(); ++i) {
      if (!server.process_request(stream, false, closed, nullptr)) break;
    }
    return stream.output();
  }

  // One request of the API: every answer must be a JSON object.
  Json call(const std::string& head, const std::string& body) {
    std::string request = head + "Host: 127.0.0.1\r\n";
    if (head.starts_with("POST")) {
      request +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n";
    }
    request += "\r\n" + body;
    const std::string answer = serve(request, 1);
    check_statuses(answer);
    const std::size_t end = answer.find("\r\n\r\n");
    fuzz::require(end != std::string::npos, "a request of the API got no answer");
    const Json reply = parse_bounded_json_or_discarded(answer.substr(end + 4));
    fuzz::require(reply.is_object(), "an answer of the API is no JSON object");
    return reply;
  }

  // No answer may report an exception that escaped a handler.
  static void check_statuses(std::string_view answers) {
    for (std::size_t at = 0; (at = answers.find("HTTP/1.1 500", at)) != std::string::npos; ++at) {
      if (at == 0 || answers.substr(at - 1, 1) == "\n") {
        const std::size_t what = answers.find("EXCEPTION_WHAT: ", at);
        const std::string_view reason =
            what == std::string::npos ? "" : answers.substr(what, answers.find('\r', what) - what);
        fuzz::require(false, "a request ended in an exception: " + std::string(reason));
      }
    }
  }

  void step(std::string_view text) {
    const char kind = text.front();
    const std::string rest(text.substr(1));
    switch (kind) {
      case 'r':
        keep("$secret", call("POST /api/v1/register HTTP/1.1\r\n", filled(rest))["client_secret"]);
        break;
      case 'p': {
        const Json reply = call("POST /api/v1/poll HTTP/1.1\r\n", filled(rest));
        if (const auto it = reply.find("assignment"); it != reply.end() && it->is_object()) {
          keep("$lease_id", it->value("lease_id", Json()));
          keep("$lease_token", it->value("lease_token", Json()));
        }
        break;
      }
      case 'R':
        call("POST /api/v1/report HTTP/1.1\r\n", filled(rest));
        break;
      case 'v':
        keep("$ticket",
             call("POST /api/v1/viewer-token HTTP/1.1\r\n", filled(rest))["access_token"]);
        break;
      case 'm': {
        // The header's value ends at a line end (any request at all is what "h" sends).
        std::string value = filled(rest);
        value = value.substr(0, value.find_first_of("\r\n"));
        call("GET /api/v1/map HTTP/1.1\r\nAuthorization: " + value + "\r\n", "");
        break;
      }
      case 's':
        call("GET /api/v1/status HTTP/1.1\r\n", "");
        break;
      case 'h':
        check_statuses(serve(rest, kMostRequests));
        break;
      case 'S':
        fuzz::write_bytes(state_file, rest);
        try {
          ls::load_state(coordinator, state_file);
        } catch (const std::runtime_error&) {
          // refused, naming the file: the state stays
        }
        break;
      case 't': {
        ls::Seconds seconds = 0;
        for (const char c : rest) {
          if (c < '0' || c > '9') break;
          seconds = std::min(seconds * 10 + (c - '0'), kLongestStep);
        }
        now += seconds;
        break;
      }
      default:
        break;
    }
  }

  // The state as save_state writes it must read back, as load_state reads it, as itself.
  void check_state() const {
    const Json state = coordinator.state();
    ls::Coordinator again(settings());
    again.restore(parse_bounded_json(state.dump(2) + "\n"));
    fuzz::require(again.state() == state, "the state does not read back as itself");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* const harness = new Harness();
  harness->reset();
  for (const std::string& part : fuzz::split_at_nul(fuzz::as_text(data, size))) {
    if (part.empty()) continue;
    harness->step(part);
    harness->check_state();
  }
  return 0;
}
