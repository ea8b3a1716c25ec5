#include "kestrova/core/transfer/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/transfer/http_common.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/url_encoding.hpp"

namespace kestrova::http {
namespace {

using detail::Clock;

// The longest wait for the transfer's sockets. A request to stop ends the wait at once
// through the stop wake-up; the library shortens it for its own timers.
constexpr int kWaitMilliseconds = 1000;
// Without a wake-up descriptor (Windows) the wait is this short, so that a request to stop
// is seen soon all the same.
constexpr int kStepMilliseconds = 50;
// CURLE_TOO_LARGE, which the library's header names only since 8.6; the library loaded may be
// newer than the header built against.
constexpr auto kTooLarge = static_cast<CURLcode>(100);

// The transfer library's functions that this file calls. The library is loaded at the first
// transfer instead of being linked: most commands make no transfer, and mapping it with its
// TLS, compression and name-service libraries at every start doubled the start-up time.
// Its header still gives the types and constants; each pointer has its function's type.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

// The library once it has been looked for: its functions, or why it cannot be used.
struct Library {
  Curl curl;
  std::string failure;  // empty when the library is loaded and set up
};

std::once_flag library_once;
Library library;
// Set, after `library`, once the library is set up; GlobalInit tears it down only then.
std::atomic<bool> library_ready{false};

template <typename Function>
void resolve(void* module, const char* name, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(platform::module_symbol(module, name));
  if (function == nullptr && missing.empty()) missing = name;
}

// Loads the library, resolves its functions and sets it up. Never throws: a failure is
// kept as the message every transfer then fails with.
Library load_library() noexcept {
  Library loaded;
  try {
    const std::filesystem::path path = platform::http_library_path();
    const std::string name = path.string();
    std::string error;
    // The library stays loaded until the process ends.
    void* module = platform::load_module(path, error);
    if (module == nullptr) {
      loaded.failure = "The HTTP library " + name + " cannot be loaded: " + error;
      return loaded;
    }
    Curl& c = loaded.curl;
    std::string missing;
    resolve(module, "curl_global_init", c.global_init, missing);
    resolve(module, "curl_global_cleanup", c.global_cleanup, missing);
    resolve(module, "curl_easy_init", c.easy_init, missing);
    resolve(module, "curl_easy_cleanup", c.easy_cleanup, missing);
    resolve(module, "curl_easy_setopt", c.easy_setopt, missing);
    resolve(module, "curl_easy_getinfo", c.easy_getinfo, missing);
    resolve(module, "curl_easy_strerror", c.easy_strerror, missing);
    resolve(module, "curl_slist_append", c.slist_append, missing);
    resolve(module, "curl_slist_free_all", c.slist_free_all, missing);
    resolve(module, "curl_multi_init", c.multi_init, missing);
    resolve(module, "curl_multi_cleanup", c.multi_cleanup, missing);
    resolve(module, "curl_multi_add_handle", c.multi_add_handle, missing);
    resolve(module, "curl_multi_remove_handle", c.multi_remove_handle, missing);
    resolve(module, "curl_multi_perform", c.multi_perform, missing);
    resolve(module, "curl_multi_poll", c.multi_poll, missing);
    resolve(module, "curl_multi_info_read", c.multi_info_read, missing);
    resolve(module, "curl_multi_strerror", c.multi_strerror, missing);
    if (!missing.empty()) {
      loaded.failure = "The HTTP library " + name + " cannot be used: it lacks " + missing;
      return loaded;
    }
    // Safe while other threads run: the library sets itself up thread-safely since 7.84,
    // older than the 7.85 the transfers need anyway, and this runs once.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      loaded.failure = "The HTTP library " + name + " cannot be initialised";
    }
  } catch (const std::exception& e) {
    loaded.failure = std::string("The HTTP library cannot be loaded: ") + e.what();
  }
  return loaded;
}

// The library's functions; the first call loads it. Throws Error with a message naming the
// library when it is missing or unusable.
const Curl& curl_library() {
  std::call_once(library_once, [] {
    library = load_library();
    library_ready = library.failure.empty();
  });
  if (!library.failure.empty()) throw Error(library.failure);
  return library.curl;
}

struct EasyDeleter {
  const Curl* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct MultiDeleter {
  const Curl* curl;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};
struct ListDeleter {
  const Curl* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// Everything the callbacks see of one transfer.
struct Transfer {
  const Request* request = nullptr;
  const Curl* curl = nullptr;
  CURL* easy = nullptr;
  Response response;
  bool over_limit = false;    // the body grew past the limit (OverLimit::fail)
  bool stopped = false;       // reading ended on purpose: cut at the limit or a failure status
  bool request_sent = false;  // the current request's head has gone out
  bool head_done = false;     // the current answer's head has ended
  // Once the first request head has gone out, the time since anything last moved is a wait
  // for data (before it, connecting is bounded by the library's connect time-out).
  bool waiting = false;
  Clock::time_point last_activity;
  std::string origin;             // of the first request (same_origin_redirects)
  bool redirect_refused = false;  // a redirect led to another origin
  // What stood in the place of the status code of a status line without a valid one.
  std::optional<std::string> malformed_status;
  // A request head has gone out and no status line has come back for it yet.
  bool awaiting_status = false;
};

// The library's trace of the exchange: a request head that went out means the server has
// the request; any header or data in either direction ends a wait for data. Nothing of the
// data is looked at.
int on_trace(CURL*, curl_infotype type, char*, std::size_t, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  switch (type) {
    case CURLINFO_HEADER_OUT:
      transfer->request_sent = true;
      transfer->waiting = true;
      transfer->awaiting_status = true;
      [[fallthrough]];
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
      transfer->last_activity = Clock::now();
      break;
    default:
      break;
  }
  return 0;
}

// Called before each request goes out, the first and those of redirects, once connected
// and before anything is sent: the address is the one about to be asked.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  char* url = nullptr;
  if (transfer->curl->easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK ||
      url == nullptr) {
    transfer->redirect_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  const std::string origin = url_origin(url);
  if (transfer->origin.empty()) transfer->origin = origin;
  if (origin.empty() || origin != transfer->origin) {
    transfer->redirect_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Called once per header line, for the answers of redirects too; a status line starts
// the next answer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  // The library takes a line that starts with "HTTP/" in any case for a status line
  // ("HtTP/1.1 503" begins an answer to it), so the answer's code is read here alike.
  if (starts_with_ignoring_ascii_case(line, "HTTP/")) {
    transfer->awaiting_status = false;
    int status = 0;
    std::string reason;
    if (!detail::parse_status_line(line, status, reason)) {
      // The library reads the code by rules of its own; an answer without a valid one ends
      // here, as on every system.
      transfer->malformed_status = std::string(detail::status_code_field(line));
      return 0;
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
  switch (detail::take_body(*transfer->request, transfer->response, data, length)) {
    case detail::BodyStep::more:
      return length;
    case detail::BodyStep::stop:
      transfer->stopped = true;
      return 0;
    case detail::BodyStep::over_limit:
      transfer->over_limit = true;
      return 0;
  }
  return 0;
}

FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::name_resolution;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return FailureKind::connection;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timeout;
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
      return FailureKind::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::too_many_redirects;
    case CURLE_PARTIAL_FILE:
      return FailureKind::incomplete_reply;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return FailureKind::malformed_reply;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::invalid_address;
    default:
      return FailureKind::transfer;
  }
}

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Sets the transfer's easy handle up for its request: the address, the protocols and
// redirects, certificate checks, the connect time-out, the callbacks and the request's
// headers and body. `headers` and `error_buffer` must outlive the transfer.
void set_up(const Curl& curl, Transfer& transfer, HeaderList& headers, char* error_buffer) {
  const Request& request = *transfer.request;
  CURL* e = transfer.easy;
  const auto add_header = [&](const std::string& line) {
    curl_slist* longer = curl.slist_append(headers.get(), line.c_str());
    if (longer == nullptr)
      throw NetworkError(FailureKind::transfer, "Cannot start an HTTP transfer");
    static_cast<void>(headers.release());  // `longer` begins with the same list
    headers.reset(longer);
  };
  const auto set = [&](CURLoption option, auto value) {
    const CURLcode code = curl.easy_setopt(e, option, value);
    if (code != CURLE_OK) {
      throw NetworkError(FailureKind::transfer,
                         std::string("Cannot set up the transfer: ") + curl.easy_strerror(code));
    }
  };

  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, request.max_redirects);
  // HTTP/1.1 keeps the reason phrase that failure messages name.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Windows' own certificate store; other systems ignore this option.
  set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (auto file = platform::env("SSL_CERT_FILE"); file && !file->empty()) {
    set(CURLOPT_CAINFO, file->c_str());
  }
  if (auto dir = platform::env("SSL_CERT_DIR"); dir && !dir->empty()) {
    set(CURLOPT_CAPATH, dir->c_str());
  }
  const long seconds = static_cast<long>(request.timeout.count());
  set(CURLOPT_CONNECTTIMEOUT, seconds);
  // Waits for data and the deadline are watched by the transfer loop (run_transfer): the
  // library's own low-speed check looks once a second at an average and overshoots by
  // several seconds.
  if (request.same_origin_redirects) {
    set(CURLOPT_PREREQFUNCTION, on_prerequest);
    set(CURLOPT_PREREQDATA, &transfer);
  }
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_DEBUGFUNCTION, on_trace);
  set(CURLOPT_DEBUGDATA, &transfer);
  set(CURLOPT_VERBOSE, 1L);

  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (equals_ignoring_ascii_case(name, "Accept")) has_accept = true;
    add_header(name + ": " + value);
  }
  // An empty value removes a header the library would add of its own.
  if (!has_accept) add_header("Accept:");
  add_header("Expect:");
  set(CURLOPT_HTTPHEADER, headers.get());

  if (request.body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
}

// Drives the transfer until the library has finished it, watching the deadline, the waits
// for data and requests to stop. Throws NetworkError on a time-out and Interrupted.
void run_transfer(const Curl& curl, CURLM* multi, Transfer& transfer) {
  const Request& request = *transfer.request;
  // The wait also watches the stop wake-up, which a request to stop makes readable.
  const int stop_descriptor = platform::stop_wakeup_descriptor();
  const bool watch_stop = stop_descriptor >= 0;
  curl_waitfd stop{};
  stop.fd = static_cast<curl_socket_t>(stop_descriptor);
  stop.events = CURL_WAIT_POLLIN;
  const Clock::time_point started = Clock::now();
  transfer.last_activity = started;
  for (;;) {
    throw_if_interrupted();
    int running = 0;
    const CURLMcode mc = curl.multi_perform(multi, &running);
    if (mc != CURLM_OK) throw NetworkError(FailureKind::transfer, curl.multi_strerror(mc));
    if (running == 0) break;
    throw_if_interrupted();
    const Clock::time_point now = Clock::now();
    detail::check_time(request, started, transfer.last_activity, transfer.waiting,
                       transfer.request_sent, now);
    // The wait ends at the earlier of the two time-outs, so that each is kept to within a
    // step.
    const auto until_deadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - (now - started));
    const auto until_silence = std::chrono::duration_cast<std::chrono::milliseconds>(
        request.timeout - (now - transfer.last_activity));
    const std::int64_t longest = watch_stop ? kWaitMilliseconds : kStepMilliseconds;
    std::int64_t wait = std::min<std::int64_t>(longest, until_deadline.count() + 1);
    if (transfer.waiting) wait = std::min<std::int64_t>(wait, until_silence.count() + 1);
    curl.multi_poll(multi, watch_stop ? &stop : nullptr, watch_stop ? 1u : 0u,
                    static_cast<int>(std::max<std::int64_t>(wait, 1)), nullptr);
  }
}

// The outcome of a finished transfer: its answer, or the failure as a NetworkError of its
// kind. A redirect that could not be followed is the answer when the request says so.
Response outcome(const Curl& curl, CURLM* multi, Transfer& transfer, const char* error_buffer) {
  const Request& request = *transfer.request;
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl.multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }

  if (transfer.malformed_status) detail::throw_malformed_status(*transfer.malformed_status);
  // The library refuses some status codes itself ("HTTP/1.1 4294967496") before the line
  // reaches on_header, with the failure it also gives for an address of another scheme: one
  // that comes while an answer's status line is awaited is a malformed answer.
  if (result == CURLE_UNSUPPORTED_PROTOCOL && transfer.awaiting_status) {
    throw NetworkError(FailureKind::malformed_reply,
                       std::string("The server's answer has no valid status code: ") +
                           (error_buffer[0] != '\0' ? error_buffer : curl.easy_strerror(result)),
                       true);
  }
  // The library keeps each line of a head in a buffer of bounded size and fails with "Out of
  // memory" (since 8.6 with CURLE_TOO_LARGE) when a line outgrows it: while a head is read,
  // that is an answer no client reads, not a lack of memory.
  const bool reading_head = transfer.request_sent &&
                            (transfer.awaiting_status || !transfer.head_done ||
                             (transfer.response.status >= 100 && transfer.response.status <= 199));
  if ((result == CURLE_OUT_OF_MEMORY || result == kTooLarge) && reading_head) {
    detail::throw_head_too_long();
  }
  // The library's store of the head's fields refuses a line it cannot split into name and
  // value (a carriage return inside the name) as a bad argument of its own.
  if (result == CURLE_BAD_FUNCTION_ARGUMENT && reading_head) {
    throw NetworkError(FailureKind::malformed_reply,
                       "The server's answer has a header line that is not valid HTTP", true);
  }
  if (result == CURLE_WRITE_ERROR && transfer.over_limit) detail::throw_reply_too_large(request);
  if (result == CURLE_WRITE_ERROR && transfer.stopped) result = CURLE_OK;
  if (result == CURLE_ABORTED_BY_CALLBACK && transfer.redirect_refused) {
    detail::throw_redirect_refused();
  }
  const int last_status = transfer.response.status;
  if (request.redirect_failure_is_answer && last_status >= 300 && last_status <= 399 &&
      transfer.head_done &&
      (result == CURLE_TOO_MANY_REDIRECTS || result == CURLE_UNSUPPORTED_PROTOCOL ||
       result == CURLE_URL_MALFORMAT)) {
    result = CURLE_OK;
  }
  if (result != CURLE_OK) {
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl.easy_strerror(result);
    const bool sent = transfer.request_sent && result != CURLE_SEND_ERROR;
    throw NetworkError(kind_of(result), message, sent);
  }
  curl_off_t total = 0;
  if (curl.easy_getinfo(transfer.easy, CURLINFO_TOTAL_TIME_T, &total) == CURLE_OK) {
    transfer.response.library_seconds = static_cast<double>(total) / 1e6;
  }
  return std::move(transfer.response);
}

}  // namespace

GlobalInit::~GlobalInit() {
  if (library_ready) library.curl.global_cleanup();
}

Response perform(const Request& request) {
  throw_if_interrupted();
  const Curl& curl = curl_library();

  // What the handles point to is declared first, so that it outlives them.
  Transfer transfer;
  transfer.request = &request;
  transfer.curl = &curl;
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeaderList headers(nullptr, ListDeleter{&curl});

  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  std::unique_ptr<CURLM, MultiDeleter> multi(curl.multi_init(), MultiDeleter{&curl});
  if (!easy || !multi) throw NetworkError(FailureKind::transfer, "Cannot start an HTTP transfer");
  transfer.easy = easy.get();
  set_up(curl, transfer, headers, error_buffer);

  if (curl.multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
    throw NetworkError(FailureKind::transfer, "Cannot start an HTTP transfer");
  }
  // The easy handle leaves the multi handle before either is cleaned up.
  struct Detach {
    const Curl& curl;
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl.multi_remove_handle(multi, easy); }
  } detach{curl, multi.get(), easy.get()};

  run_transfer(curl, multi.get(), transfer);
  return outcome(curl, multi.get(), transfer, error_buffer);
}

}  // namespace kestrova::http
