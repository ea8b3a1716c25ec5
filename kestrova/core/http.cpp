#include "kestrova/core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "kestrova/core/errors.hpp"
#include "kestrova/core/interrupt.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova::http {
namespace {

// How often a running transfer looks at the interrupt flag.
constexpr int kPollMilliseconds = 50;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything the callbacks see of one transfer.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool over_limit = false;    // the body grew past the limit (OverLimit::fail)
  bool stopped = false;       // reading ended on purpose: cut at the limit or a failure status
  bool request_sent = false;  // the current request's head has gone out
  bool head_done = false;     // the current answer's head has ended
};

// Takes `length` bytes into the body: into the sink, or kept in the response.
void take(Transfer& transfer, const char* data, std::size_t length) {
  if (transfer.request->body_sink) {
    transfer.request->body_sink(std::string_view(data, length));
  } else {
    transfer.response.body.append(data, length);
  }
  transfer.response.body_size += length;
}

// The library's trace of the exchange: a request head that went out means the server has
// the request; nothing of the data is looked at.
int on_trace(CURL*, curl_infotype type, char*, std::size_t, void* user) {
  if (type == CURLINFO_HEADER_OUT) static_cast<Transfer*>(user)->request_sent = true;
  return 0;
}

// Called once per header line, for the answers of redirects too; a status line starts
// the next answer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // HTTP/1.1 503 Service Unavailable
    const std::size_t first = line.find(' ');
    int status = 0;
    std::string reason;
    if (first != std::string_view::npos) {
      std::string_view rest = line.substr(first + 1);
      const std::size_t second = rest.find(' ');
      for (const char c : rest.substr(0, second)) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      if (second != std::string_view::npos) reason = std::string(rest.substr(second + 1));
    }
    transfer->response.status = status;
    transfer->response.reason = std::move(reason);
    transfer->head_done = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer->head_done = true;
    // After the head of a redirect the next request, perhaps on a new connection, follows.
    const int status = transfer->response.status;
    if (status >= 300 && status <= 399) transfer->request_sent = false;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  Response& response = transfer->response;
  if (!is_success(response.status)) {
    // Only the status of a failure answer counts; its body is not read.
    transfer->stopped = true;
    return 0;
  }
  const std::size_t limit = transfer->request->read_limit;
  const std::size_t room = limit - response.body_size;
  if (length <= room) {
    take(*transfer, data, length);
    return length;
  }
  if (transfer->request->over_limit == OverLimit::fail) {
    transfer->over_limit = true;
    return 0;
  }
  take(*transfer, data, room);
  response.cut_at_limit = true;
  transfer->stopped = true;
  return 0;
}

std::string kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "name_resolution";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "connection";
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return "tls";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too_many_redirects";
    case CURLE_PARTIAL_FILE:
      return "incomplete_reply";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return "malformed_reply";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "invalid_address";
    default:
      return "transfer";
  }
}

bool same_header_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

template <typename Value>
void set(CURL* easy, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) {
    throw NetworkError("transfer",
                       std::string("Cannot set up the transfer: ") + curl_easy_strerror(code));
  }
}

}  // namespace

GlobalInit::GlobalInit() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    throw std::runtime_error("the HTTP library cannot be initialised");
  }
}

GlobalInit::~GlobalInit() { curl_global_cleanup(); }

Response perform(const Request& request) {
  throw_if_interrupted();

  // What the handles point to is declared first, so that it outlives them.
  Transfer transfer;
  transfer.request = &request;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer == nullptr) throw NetworkError("transfer", "Cannot start an HTTP transfer");
    static_cast<void>(headers.release());  // `longer` begins with the same list
    headers.reset(longer);
  };

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw NetworkError("transfer", "Cannot start an HTTP transfer");
  CURL* e = easy.get();

  set(e, CURLOPT_URL, request.url.c_str());
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_ERRORBUFFER, error_buffer);
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_FOLLOWLOCATION, 1L);
  set(e, CURLOPT_MAXREDIRS, request.max_redirects);
  // HTTP/1.1 keeps the reason phrase that failure messages name.
  set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Windows' own certificate store; other systems ignore this option.
  set(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (auto file = platform::env("SSL_CERT_FILE"); file && !file->empty()) {
    set(e, CURLOPT_CAINFO, file->c_str());
  }
  if (auto dir = platform::env("SSL_CERT_DIR"); dir && !dir->empty()) {
    set(e, CURLOPT_CAPATH, dir->c_str());
  }
  const long seconds = static_cast<long>(request.timeout.count());
  set(e, CURLOPT_CONNECTTIMEOUT, seconds);
  // Fails when less than one byte a second arrives for `timeout` seconds: a wait for data
  // that lasts the whole time-out.
  set(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(e, CURLOPT_LOW_SPEED_TIME, seconds);
  set(e, CURLOPT_HEADERFUNCTION, on_header);
  set(e, CURLOPT_HEADERDATA, &transfer);
  set(e, CURLOPT_WRITEFUNCTION, on_body);
  set(e, CURLOPT_WRITEDATA, &transfer);
  set(e, CURLOPT_DEBUGFUNCTION, on_trace);
  set(e, CURLOPT_DEBUGDATA, &transfer);
  set(e, CURLOPT_VERBOSE, 1L);

  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (same_header_name(name, "Accept")) has_accept = true;
    add_header(name + ": " + value);
  }
  // An empty value removes a header the library would add of its own.
  if (!has_accept) add_header("Accept:");
  add_header("Expect:");
  set(e, CURLOPT_HTTPHEADER, headers.get());

  if (request.body) {
    set(e, CURLOPT_POST, 1L);
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(e, CURLOPT_POSTFIELDS, request.body->data());
  } else {
    set(e, CURLOPT_HTTPGET, 1L);
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    throw NetworkError("transfer", "Cannot start an HTTP transfer");
  }
  // The easy handle leaves the multi handle before either is cleaned up.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), e};

  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw NetworkError("transfer", curl_multi_strerror(mc));
    if (running == 0) break;
    throw_if_interrupted();
    curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr);
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }

  if (result == CURLE_WRITE_ERROR && transfer.over_limit) {
    throw NetworkError("reply_too_large",
                       "The reply is larger than " + std::to_string(request.read_limit) + " bytes");
  }
  if (result == CURLE_WRITE_ERROR && transfer.stopped) result = CURLE_OK;
  const int last_status = transfer.response.status;
  if (request.redirect_failure_is_answer && last_status >= 300 && last_status <= 399 &&
      transfer.head_done &&
      (result == CURLE_TOO_MANY_REDIRECTS || result == CURLE_UNSUPPORTED_PROTOCOL ||
       result == CURLE_URL_MALFORMAT)) {
    result = CURLE_OK;
  }
  if (result != CURLE_OK) {
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
    const bool sent = transfer.request_sent && result != CURLE_SEND_ERROR;
    throw NetworkError(kind_of(result), message, sent);
  }
  curl_off_t total = 0;
  if (curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &total) == CURLE_OK) {
    transfer.response.library_seconds = static_cast<double>(total) / 1e6;
  }
  return std::move(transfer.response);
}

std::string status_message(const Response& response) {
  std::string message = "HTTP Error " + std::to_string(response.status);
  if (!response.reason.empty()) message += ": " + response.reason;
  return message;
}

}  // namespace kestrova::http
