// What a web server answers, served from a listening socket on 127.0.0.1 to the real transfer
// (the transfer library behind http::perform) in the two shapes the programs use: the NEOCP
// check (download_and_judge: status line, headers, the body hashed and cut at its read limit,
// redirects followed to wherever they lead) and a call of the request layer
// (server_request: a POST carrying the client secret, redirects followed within the origin
// only, checked with url_origin, the reply decoded).
//
// The input is what the server sends, cut at NUL into answers: the first answers the first
// request, the next one the next (a redirect's), the last one every further request. To the
// check, each "@fill@" in an answer (at most ten in all) is sent as PROBE_LARGEST_FILE - 10
// bytes of "x", so that a body can reach its read limit (the request layer's limit of 16 MiB
// is out of reach; it gets the answers as they are). Every request reaches the server as a
// proxy (http_proxy and https_proxy name it), so no address an answer names is looked up or
// connected to: the server sees the address asked for in the request line (or the CONNECT
// line of an https one).
//
// Then the whole input, NUL bytes included, is the reason phrase of a status line
// "HTTP/1.1 500 ..." (each "@fill@" in it, at most ten, sent as 40000 bytes of "x", so that
// the line can outgrow what the transfer library reads), answered to a call of the request
// layer and to the register command of the command line: every text that a person would see
// of the failure (its message, the command's standard error, the tray's notice) holds no
// control character and no byte that is no UTF-8, and keeps within SHOWN_TEXT_LIMIT; an
// ordinary reason phrase comes into the message as it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sstream>

#include "kestrova/cli/main.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/probe/probe.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/utf8.hpp"
#include "kestrova/tray/tray_app.hpp"
#include "support.hpp"

using namespace kestrova;

namespace {

constexpr std::string_view kFill = "@fill@";
constexpr std::size_t kMostFills = 10;
constexpr std::string_view kSecret = "fuzz-secret-5b1c";
// The server fuzz::client() is configured with: a request that carries the secret must
// ask for this origin.
constexpr std::string_view kOrigin = "http://127.0.0.1:9";
// Waits of the server for a request; the client always sends its request at once or closes.
constexpr int kReadMilliseconds = 5000;
constexpr std::size_t kLongestRequest = 1 << 20;

// The answers with each "@fill@" expanded.
std::vector<std::string> answers_of(std::string_view input) {
  static const std::string fill(PROBE_LARGEST_FILE - 10, 'x');
  std::size_t fills = 0;
  std::vector<std::string> answers;
  for (std::string& part : fuzz::split_at_nul(input)) {
    std::string answer;
    std::string_view rest = part;
    for (std::size_t at; fills < kMostFills && (at = rest.find(kFill)) != std::string_view::npos;
         ++fills) {
      answer.append(rest.substr(0, at));
      answer += fill;
      rest.remove_prefix(at + kFill.size());
    }
    answer.append(rest);
    answers.push_back(std::move(answer));
  }
  return answers;
}

// The value of a Content-Length header in a request head, 0 when there is none.
std::size_t content_length(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  const std::string lowered = ascii_lowered(head);
  const std::size_t at = lowered.find(kName);
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(lowered.c_str() + at + kName.size(), nullptr, 10));
}

// One request as the server received it.
struct Received {
  std::string line;  // the request line, without its line end
  bool carries_secret = false;
};

// Serves one exchange: accepts connections on 127.0.0.1 (port 0) in a thread of its own,
// reads a request from each and sends the next answer, then closes it. Ends (and is joined)
// when destroyed.
class AnswerServer {
 public:
  explicit AnswerServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzz::require(listener_ >= 0, "no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    fuzz::require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                      ::listen(listener_, 16) == 0 &&
                      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                  "cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnswerServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the wait in accept
    thread_.join();
    ::close(listener_);
  }
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Received> received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (std::size_t next = 0;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener is shut down
      }
      if (std::optional<std::string> request = read_request(connection)) {
        Received seen;
        seen.line = request->substr(0, request->find("\r\n"));
        seen.carries_secret = request->find(kSecret) != std::string::npos;
        {
          const std::lock_guard lock(mutex_);
          received_.push_back(std::move(seen));
        }
        send_all(connection, answers_[std::min(next++, answers_.size() - 1)]);
      }
      ::close(connection);
    }
  }

  // The request head and its body; nothing when the client closes or stops sending first.
  static std::optional<std::string> read_request(int connection) {
    std::string data;
    std::size_t wanted = std::string::npos;
    char buffer[16384];
    while (data.size() < wanted && data.size() < kLongestRequest) {
      pollfd wait{connection, POLLIN, 0};
      if (::poll(&wait, 1, kReadMilliseconds) <= 0) return std::nullopt;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
      if (wanted == std::string::npos) {
        const std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) wanted = end + 4 + content_length(data.substr(0, end));
      }
    }
    return data;
  }

  static void send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client has stopped reading
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const std::vector<std::string> answers_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// Points both proxy variables at the server, so that every request goes to it.
void proxy_through(const AnswerServer& server) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("https_proxy", proxy.c_str(), 1);
}

// "127.0.0.1:9" of a request line "POST http://127.0.0.1:9/api/v1/poll HTTP/1.1" (the form
// a request to a proxy takes), read here without url_origin, which the transfer relies on.
std::string asked_origin(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const std::size_t path = target.find_first_of("/?#", scheme_end + 3);
  return ascii_lowered(target.substr(0, path));
}

void judge_the_check(const std::vector<std::string>& answers) {
  const AnswerServer server(answers);
  proxy_through(server);
  const ProbeOutcome outcome = download_and_judge("http://127.0.0.1:9/neocp.txt", "fuzz",
                                                  std::chrono::seconds(2), std::chrono::seconds(5));
  if (outcome.up) {
    fuzz::require(outcome.http_status == 200 && outcome.bytes > 0 &&
                      static_cast<std::size_t>(outcome.bytes) <= PROBE_LARGEST_FILE &&
                      outcome.content_sha256 && !outcome.error_class,
                  "a check is up without a whole plausible list");
  } else {
    fuzz::require(outcome.error_class && !outcome.error_detail.empty(),
                  "a failed check has no error class or detail");
  }
  fuzz::require(outcome.bytes >= 0 && static_cast<std::size_t>(outcome.bytes) <= PROBE_READ_LIMIT,
                "the check read past its limit");
  if (outcome.http_status) {
    fuzz::require(*outcome.http_status >= 100 && *outcome.http_status <= 599,
                  "the check reports a status outside 100 to 599");
  }
  if (outcome.error_class == FailureKind::http_error) {
    fuzz::require(outcome.http_status && !http::is_success(*outcome.http_status),
                  "an HTTP error row with a success status");
  }
}

void call_the_server(const std::vector<std::string>& answers) {
  Client& client = fuzz::client();
  std::filesystem::remove(client.log_path());  // each failure logs an event
  const AnswerServer server(answers);
  proxy_through(server);
  try {
    server_request(client.store(), client.context(), "/api/v1/poll",
                   Json{{"client_secret", kSecret}});
  } catch (const HttpStatusError& e) {
    fuzz::require(e.status() >= 100 && e.status() <= 599 && !http::is_success(e.status()),
                  "a failure status outside 100 to 599, or a success");
  } catch (const NetworkError&) {
  } catch (const ReplyError&) {
  }
  for (const Received& request : server.received()) {
    if (request.carries_secret) {
      fuzz::require(asked_origin(request.line) == kOrigin,
                    "the client secret was sent to another origin");
    }
  }
}

// The reason phrase with each "@fill@" expanded.
std::string reason_of(std::string_view input) {
  static const std::string fill(40000, 'x');
  std::string reason;
  std::size_t fills = 0;
  for (std::size_t at; fills < kMostFills && (at = input.find(kFill)) != std::string_view::npos;
       ++fills) {
    reason.append(input.substr(0, at));
    reason += fill;
    input.remove_prefix(at + kFill.size());
  }
  reason.append(input);
  return reason;
}

// Whether `text` holds a control character (U+0000 to U+001F, U+007F to U+009F) or a byte
// that is no UTF-8.
bool holds_control(std::string_view text) {
  const std::optional<std::u32string> decoded = decode_utf8(text);
  if (!decoded) return true;
  return std::any_of(decoded->begin(), decoded->end(),
                     [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

// A text that a person sees: printable, within the shown limit.
void require_shown(std::string_view text, std::string_view what) {
  fuzz::require(!holds_control(text), std::string(what) + " holds a control character");
  fuzz::require(character_count(text) <= SHOWN_TEXT_LIMIT,
                std::string(what) + " is longer than the shown limit");
}

void reason_through_the_transfer(std::string_view input) {
  Client& client = fuzz::client();
  std::filesystem::remove(client.log_path());
  const std::string reason = reason_of(input);
  const AnswerServer server({"HTTP/1.1 500 " + reason + "\r\nContent-Length: 0\r\n\r\n"});
  proxy_through(server);

  try {
    server_request(client.store(), client.context(), "/api/v1/poll",
                   Json{{"client_secret", kSecret}});
  } catch (const HttpStatusError& e) {
    require_shown(e.what(), "a failure status's message");
    // An ordinary reason phrase (printable, one line, short) comes in whole.
    if (!holds_control(reason) && character_count(reason) <= http::REASON_SHOWN_LIMIT &&
        e.status() == 500) {
      const std::string expected =
          "HTTP Error 500" + (reason.empty() ? "" : ": " + reason) + " (/api/v1/poll)";
      fuzz::require(e.what() == expected, "an ordinary reason phrase changed in the message");
    }
    require_shown(tray::failure_notice(e), "the notice of a failure status");
  } catch (const NetworkError& e) {
    // The answer came whole or broke the rules of HTTP (a line too long for the library
    // included): never a failure of the transfer itself, such as "Out of memory".
    fuzz::require(e.kind() != FailureKind::transfer,
                  "an answer failed as the transfer: " + std::string(e.what()));
    require_shown(e.what(), "a transfer's failure message");
    require_shown(tray::failure_notice(e), "the notice of a transfer's failure");
  } catch (const ReplyError& e) {
    // The line may end early and let a later line of the input stand for a status line with
    // a body, whose reading fails with the reader's own words (which may quote the body).
    require_shown(tray::failure_notice(e), "the notice of a reply's failure");
  }

  std::ostringstream out;
  std::ostringstream err;
  const int status = cli::main({"register"}, out, err, fuzz::connections(), false);
  if (status != 0) {
    const std::string text = err.str();
    const std::string prefix = client.text("error", {{"detail", ""}});
    fuzz::require(
        text.starts_with(prefix) && text.ends_with("\n") && text.size() >= prefix.size() + 1,
        "the command's failure is no error line");
    require_shown(std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - 1),
                  "the command's error line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool set_up = [] {
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    ::unsetenv("HTTPS_PROXY");
    return true;
  }();
  static_cast<void>(set_up);
  judge_the_check(answers_of(fuzz::as_text(data, size)));
  call_the_server(fuzz::split_at_nul(fuzz::as_text(data, size)));
  reason_through_the_transfer(fuzz::as_text(data, size));
  return 0;
}
