// The transfer interface over WinHTTP, Windows' own HTTP client: certificates are verified
// against the Windows certificate store (with the authorities a company installs there for
// its TLS-inspecting proxy) and the proxy is the system's, as Windows users expect.
//
// WinHTTP runs asynchronously: each step (sending, the answer's head, each piece of the body)
// is started and then awaited by the calling thread, which watches the request to stop, the
// exchange's deadline and the wait for data beside it. When one of them ends the exchange,
// the thread closes the request handle, which is how WinHTTP cancels a request in flight,
// and returns at once, without waiting for WinHTTP to finish tearing the request down: the
// state that WinHTTP still uses belongs to the request handle and is freed when WinHTTP
// closes it. So Ctrl+C and the tray's Quit end a transfer at once, whatever the network does.
// Redirects are followed here, not by WinHTTP, so that the same-origin rule, the bound and
// the schemes are checked before anything is sent to the new address.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// winhttp.h needs the types of windows.h.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/core/transfer/http_common.hpp"
#include "kestrova/core/transfer/http_winhttp.hpp"
#include "kestrova/core/transfer/http_winhttp_internal.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/thread_annotations.hpp"
#include "kestrova/platform/windows_handle.hpp"
#include "kestrova/platform/windows_text.hpp"
#include "kestrova/text/url_encoding.hpp"

namespace kestrova::http {
namespace winhttp {
namespace {

// Socket errors that some WinHTTP implementations pass through unchanged (winsock's
// WSAECONNABORTED, WSAECONNRESET, WSAETIMEDOUT, WSAECONNREFUSED).
constexpr DWORD kSocketAborted = 10053;
constexpr DWORD kSocketReset = 10054;
constexpr DWORD kSocketTimedOut = 10060;
constexpr DWORD kSocketRefused = 10061;

constexpr Failure kFailures[] = {
    {kSocketAborted, FailureKind::connection, "The connection was aborted on this computer"},
    {kSocketReset, FailureKind::connection, "The server reset the connection"},
    {kSocketTimedOut, FailureKind::timeout, "The server did not respond in time"},
    {kSocketRefused, FailureKind::connection, "The server refused the connection"},
    {ERROR_WINHTTP_TIMEOUT, FailureKind::timeout, "The operation timed out"},
    {ERROR_WINHTTP_INVALID_URL, FailureKind::invalid_address, "The address is not valid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, FailureKind::invalid_address,
     "The address does not begin with a known protocol"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, FailureKind::name_resolution,
     "The server's name could not be resolved to an address"},
    {ERROR_WINHTTP_CANNOT_CONNECT, FailureKind::connection,
     "No connection to the server could be made"},
    {ERROR_WINHTTP_CONNECTION_ERROR, FailureKind::connection,
     "The connection to the server was reset or ended unexpectedly"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, FailureKind::tls,
     "The server's certificate has expired or is not valid yet"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, FailureKind::tls,
     "The server's certificate was issued for another host name"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, FailureKind::tls,
     "The server asks for a client certificate"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, FailureKind::tls,
     "The server's certificate was issued by an authority that this computer does not trust"},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, FailureKind::tls,
     "Whether the server's certificate has been revoked could not be checked"},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, FailureKind::malformed_reply,
     "The reply lacks a header it needs"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, FailureKind::malformed_reply,
     "The server's reply is not valid HTTP"},
    {ERROR_WINHTTP_REDIRECT_FAILED, FailureKind::too_many_redirects,
     "A redirect could not be followed"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, FailureKind::tls,
     "The secure connection could not be set up: the TLS handshake failed"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, FailureKind::tls, "The server's certificate is not valid"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, FailureKind::tls,
     "The server's certificate has been revoked"},
    {ERROR_WINHTTP_SECURE_FAILURE, FailureKind::tls, "The server's certificate was not accepted"},
    {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, FailureKind::tls,
     "The server's certificate is not meant for a web server"},
};

// What each flag of a failed certificate check means, as the code of the same meaning.
constexpr std::pair<DWORD, DWORD> kSecureFailureFlags[] = {
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE},
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT},
    {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, ERROR_WINHTTP_SECURE_CHANNEL_ERROR},
};

const Failure* find_failure(DWORD code) {
  const auto* found = std::find_if(std::begin(kFailures), std::end(kFailures),
                                   [code](const Failure& f) { return f.code == code; });
  return found == std::end(kFailures) ? nullptr : found;
}

// The system's message for `code` in English, from WinHTTP's message table or the system's;
// empty where there is none (a Windows in another language without English messages, Wine).
std::string system_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0 && text != nullptr) out = platform::narrow(std::wstring_view(text, length));
  if (text != nullptr) LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

std::atomic<std::size_t> g_open_exchanges{0};

}  // namespace

std::span<const Failure> failures() { return kFailures; }

FailureKind failure_kind(unsigned long code) {
  const Failure* failure = find_failure(code);
  return failure != nullptr ? failure->kind : FailureKind::transfer;
}

std::string failure_text(unsigned long code, unsigned long secure_failure) {
  std::string text;
  if (code == ERROR_WINHTTP_SECURE_FAILURE) {
    // What the check found says more than that it failed.
    for (const auto& [flag, meaning] : kSecureFailureFlags) {
      if ((secure_failure & flag) == 0) continue;
      if (!text.empty()) text += "; ";
      text += find_failure(meaning)->text;
    }
  }
  if (text.empty()) text = system_text(code);
  if (text.empty()) {
    const Failure* failure = find_failure(code);
    text = failure != nullptr ? failure->text : "The transfer failed";
  }
  const bool winhttp_code = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  return text + (winhttp_code ? " (WinHTTP error " : " (Windows error ") + std::to_string(code) +
         ")";
}

std::size_t open_exchanges() { return g_open_exchanges.load(); }

}  // namespace winhttp

namespace {

using platform::narrow;
using platform::widen;

using detail::Clock;

// Not in every SDK's header: the proxy settings of the system, with automatic
// configuration (Windows 8.1 and later).
constexpr DWORD kAutomaticProxy = 4;

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { close(); }
  // For a request in flight, this cancels it.
  void close() {
    if (h != nullptr) WinHttpCloseHandle(h);
    h = nullptr;
  }
};

// The parts of an absolute http or https address.
struct Address {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, "/" at least
};

std::optional<Address> crack(const std::string& url) {
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return std::nullopt;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return std::nullopt;
  }
  Address address;
  address.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  address.port = parts.nPort;
  address.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) {
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The fragment stays with the client.
    extra = extra.substr(0, extra.find(L'#'));
    address.path += extra;
  }
  if (address.path.empty() || address.path.front() != L'/') address.path.insert(0, L"/");
  if (address.host.empty()) return std::nullopt;
  return address;
}

// The address a Location header leads to, taken relative to `base`.
std::string resolve_location(const std::string& base, const std::string& location) {
  const std::size_t scheme_end = location.find(':');
  const std::size_t first_special = location.find_first_of("/?#");
  if (scheme_end != std::string::npos && scheme_end > 0 &&
      (first_special == std::string::npos || scheme_end < first_special)) {
    return location;  // absolute, whatever its scheme
  }
  const std::size_t base_scheme = base.find("://");
  const std::string scheme = base.substr(0, base_scheme);
  const std::size_t authority_end = base.find_first_of("/?#", base_scheme + 3);
  const std::string origin = base.substr(0, authority_end);
  if (location.starts_with("//")) return scheme + ":" + location;
  if (location.starts_with("/")) return origin + location;
  std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?")) return origin + path + location;
  path = path.substr(0, path.rfind('/') + 1);
  if (path.empty()) path = "/";
  return origin + path + location;
}

std::optional<std::wstring> query_string(HINTERNET request, DWORD what,
                                         const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, name, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// What one request handle shares with WinHTTP's status callback, which runs on WinHTTP's
// threads: the outcome of the step in flight, and the memory that WinHTTP reads the request
// body from and writes the answer's pieces into. WinHTTP holds a reference as the handle's
// context and drops it when it closes the handle (WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING),
// so the state outlives a transfer that gave up on a step still running.
struct Exchange {
  Exchange() : completed(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    ++winhttp::g_open_exchanges;
  }
  ~Exchange() {
    if (completed != nullptr) CloseHandle(completed);
    --winhttp::g_open_exchanges;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  HANDLE completed;  // set when a step has ended
  Mutex mutex;
  bool done KESTROVA_GUARDED_BY(mutex) = false;  // the step in flight has ended
  DWORD error KESTROVA_GUARDED_BY(mutex) = 0;    // its error, 0 when it succeeded
  DWORD read KESTROVA_GUARDED_BY(mutex) = 0;     // the bytes that have come, or that a read took
  DWORD secure_failure KESTROVA_GUARDED_BY(mutex) = 0;  // what a failed certificate check found
  std::wstring headers;                                 // the request's own headers, and
  std::string body;                                     // its body, read by WinHTTP while it sends
  std::vector<char> buffer = std::vector<char>(64 * 1024);  // a piece of the answer's body
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): WinHTTP gives the context back as DWORD_PTR
  auto* held = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete held;  // the last call for this handle
    return;
  }
  Exchange& x = **held;
  const MutexLock lock(x.mutex);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      x.error = 0;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      x.error = 0;
      x.read = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x.error = 0;
      x.read = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      x.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      x.secure_failure |= *static_cast<const DWORD*>(info);
      return;
    default:
      return;
  }
  x.done = true;
  SetEvent(x.completed);
}

// Hands `exchange` to WinHTTP as the context of `request`, with the status callback. False
// (with GetLastError) when WinHTTP refuses; the exchange is not WinHTTP's then.
bool attach(HINTERNET request, const std::shared_ptr<Exchange>& exchange) {
  if (WinHttpSetStatusCallback(request, on_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return false;
  }
  auto* held = new std::shared_ptr<Exchange>(exchange);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(held);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    const DWORD error = GetLastError();
    delete held;
    SetLastError(error);
    return false;
  }
  return true;
}

// The session handle of the process, asynchronous; the system's proxy settings are read once:
// - a proxy that the user entered by hand in the Internet settings (and no automatic
//   configuration besides), with its list of addresses reached directly;
// - otherwise automatic configuration (WPAD, a configuration script, the Internet settings;
//   Windows 8.1 and later);
// - otherwise WinHTTP's own default proxy (netsh winhttp).
HINTERNET open_session() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    HINTERNET h = nullptr;
    if (user.lpszProxy != nullptr && user.lpszProxy[0] != L'\0' && !user.fAutoDetect &&
        user.lpszAutoConfigUrl == nullptr) {
      h = WinHttpOpen(
          nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, user.lpszProxy,
          user.lpszProxyBypass != nullptr ? user.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS,
          WINHTTP_FLAG_ASYNC);
    }
    for (wchar_t* text : {user.lpszProxy, user.lpszProxyBypass, user.lpszAutoConfigUrl}) {
      if (text != nullptr) GlobalFree(text);
    }
    if (h != nullptr) return h;
  }
  HINTERNET h = WinHttpOpen(nullptr, kAutomaticProxy, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (h == nullptr) {
    h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  return h;
}

HINTERNET session() {
  static const HINTERNET handle = [] {
    HINTERNET h = open_session();
    if (h != nullptr) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
      protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
      WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return h;
  }();
  if (handle == nullptr) {
    throw Error("The HTTP library WinHTTP cannot be used: " +
                winhttp::failure_text(GetLastError()));
  }
  return handle;
}

}  // namespace

// WinHTTP has nothing process-wide to tear down. The destructor is each back end's own (curl's
// tears its library down), so it is defined, empty, rather than defaulted.
GlobalInit::~GlobalInit() {}

namespace {

// Sets up a request handle: WinHTTP, too, bounds connecting, sending and each wait for data
// by the request's time-out (name resolution is left to the system's resolver); it follows no
// redirect itself (perform does); no cookies and no stored credentials travel with the
// request.
void set_up(HINTERNET handle, const Request& request) {
  const int timeout = static_cast<int>(request.timeout.count() * 1000);
  WinHttpSetTimeouts(handle, 0, timeout, timeout, timeout);
  DWORD head_timeout = static_cast<DWORD>(timeout);
  WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_timeout,
                   sizeof head_timeout);
  DWORD redirect_policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &redirect_policy,
                   sizeof redirect_policy);
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
}

// The failure of a WinHTTP call that reports its error through GetLastError.
[[noreturn]] void throw_last_error() {
  const DWORD error = GetLastError();
  throw NetworkError(winhttp::failure_kind(error), winhttp::failure_text(error));
}

// One request of the transfer, the first or one that follows a redirect, on a connection of
// its own, and its steps (sending, the answer's head, each piece of the body): each is started
// and then awaited.
class InFlight {
 public:
  // Connects to `address`, opens the request handle (a POST when `post`), hands it its
  // exchange and sets it up. `deadline` is the transfer's.
  InFlight(HINTERNET internet, const Request& request, const Address& address, bool post,
           Clock::time_point deadline)
      : request_(request), deadline_(deadline) {
    connection_.h = WinHttpConnect(internet, address.host.c_str(), address.port, 0);
    if (connection_.h == nullptr) throw_last_error();
    handle_.h =
        WinHttpOpenRequest(connection_.h, post ? L"POST" : L"GET", address.path.c_str(),
                           L"HTTP/1.1", WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           WINHTTP_FLAG_ESCAPE_DISABLE | (address.https ? WINHTTP_FLAG_SECURE : 0));
    x_ = std::make_shared<Exchange>();
    if (handle_.h == nullptr || x_->completed == nullptr || !attach(handle_.h, x_)) {
      throw_last_error();
    }
    set_up(handle_.h, request_);
  }

  // Sends the request with its own headers (and its body when `post`) and awaits the head
  // of the answer.
  void send(bool post) {
    std::wstring& headers = x_->headers;
    for (const auto& [name, value] : request_.headers) {
      headers += widen(name) + L": " + widen(value) + L"\r\n";
    }
    if (post) x_->body = *request_.body;
    const DWORD body_size = post ? static_cast<DWORD>(x_->body.size()) : 0;
    begin();
    if (!WinHttpSendRequest(
            handle_.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            headers.empty() ? 0 : static_cast<DWORD>(-1),
            post ? x_->body.data() : WINHTTP_NO_REQUEST_DATA, body_size, body_size, 0)) {
      fail(GetLastError(), false);
    }
    if (const DWORD error = await(false)) fail(error, false);
    begin();
    if (!WinHttpReceiveResponse(handle_.h, nullptr)) fail(GetLastError(), true);
    if (const DWORD error = await(true)) fail(error, true);
  }

  // The answer's status code and reason phrase into `response`. The code is read as the
  // answer wrote it, by the rule of every system: WinHTTP's number form would hand on
  // whatever its own reading of a longer field makes of it.
  void read_status(Response& response) {
    const std::optional<std::wstring> code = query_string(handle_.h, WINHTTP_QUERY_STATUS_CODE);
    if (!code) fail(GetLastError(), true);
    const std::string code_text = narrow(*code);
    const std::optional<int> valid = detail::read_status_code(code_text);
    if (!valid) detail::throw_malformed_status(code_text);
    response.status = *valid;
    if (auto reason = query_string(handle_.h, WINHTTP_QUERY_STATUS_TEXT)) {
      response.reason = narrow(*reason);
    }
  }

  // The answer's Location header, when it has one.
  std::optional<std::string> location() const {
    const std::optional<std::wstring> value = query_string(handle_.h, WINHTTP_QUERY_LOCATION);
    if (!value) return std::nullopt;
    return narrow(*value);
  }

  // The body into `response`, within the read limit; a length announced and not reached is
  // a cut body.
  void read_body(Response& response) {
    const std::optional<unsigned long long> announced = content_length();
    std::vector<char>& buffer = x_->buffer;
    // Each piece is announced first and then read whole: a read is never asked for more than
    // has come, as some implementations would otherwise block in the read itself until the
    // buffer is full.
    for (;;) {
      begin();
      if (!WinHttpQueryDataAvailable(handle_.h, nullptr)) fail(GetLastError(), true);
      DWORD read = piece(await(true));
      if (read > 0) {
        begin();
        if (!WinHttpReadData(handle_.h, buffer.data(),
                             std::min(read, static_cast<DWORD>(buffer.size())), nullptr)) {
          fail(GetLastError(), true);
        }
        read = piece(await(true));
      }
      if (read == 0) {
        if (announced && is_success(response.status) && response.body_size < *announced &&
            !response.cut_at_limit) {
          throw NetworkError(FailureKind::incomplete_reply,
                             "The reply ended after " + std::to_string(response.body_size) +
                                 " of " + std::to_string(*announced) + " bytes",
                             true);
        }
        return;
      }
      const detail::BodyStep body_step = detail::take_body(request_, response, buffer.data(), read);
      if (body_step == detail::BodyStep::over_limit) detail::throw_reply_too_large(request_);
      if (body_step == detail::BodyStep::stop) return;
      throw_if_interrupted();
    }
  }

 private:
  // Before a step is started: it has not ended yet.
  void begin() {
    const MutexLock lock(x_->mutex);
    x_->done = false;
    x_->error = 0;
  }

  // Waits until the step begun last has ended and returns its error (0: it succeeded). When
  // the process is asked to stop, at the deadline, or (while `waiting_for_data`, the request
  // having gone out) when nothing arrives for the request's time-out, it cancels the request
  // by closing its handle and throws at once.
  DWORD await(bool waiting_for_data) {
    const HANDLE stop = platform::handle_from(platform::stop_wakeup_waitable());
    const HANDLE events[2] = {x_->completed, stop};
    const Clock::time_point wait_started = Clock::now();
    for (;;) {
      {
        const MutexLock lock(x_->mutex);
        if (x_->done) return x_->error;
      }
      const DWORD woken = WaitForMultipleObjects(2, events, FALSE, 50);
      if (woken == WAIT_OBJECT_0) continue;
      const Clock::time_point now = Clock::now();
      if (woken == WAIT_OBJECT_0 + 1 || interrupt_requested()) {
        handle_.close();
        throw_if_interrupted();
        throw Interrupted();
      }
      if (now >= deadline_) {
        handle_.close();
        detail::throw_deadline(request_, waiting_for_data);
      }
      if (waiting_for_data && now - wait_started >= request_.timeout) {
        handle_.close();
        detail::throw_silence(request_, true);
      }
    }
  }

  // The length that the answer's Content-Length header announces, when it has one that reads
  // as a number.
  std::optional<unsigned long long> content_length() const {
    if (auto length = query_string(handle_.h, WINHTTP_QUERY_CONTENT_LENGTH)) {
      try {
        return std::stoull(narrow(*length));
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }

  // The bytes that a step of reading the body found or took, once it ended with `error`: a
  // connection lost inside the body is a cut body.
  DWORD piece(DWORD error) {
    if (error == 0) {
      const MutexLock lock(x_->mutex);
      return x_->read;
    }
    if (error == ERROR_WINHTTP_CONNECTION_ERROR) {
      throw NetworkError(FailureKind::incomplete_reply,
                         "The connection ended before the whole reply arrived", true);
    }
    fail(error, true);
  }

  // Fails with what `error` means.
  [[noreturn]] void fail(DWORD error, bool sent) {
    // A status line or header longer than WinHTTP reads: the same failure as on every system.
    if (error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) detail::throw_head_too_long();
    if ((error == ERROR_WINHTTP_TIMEOUT || error == winhttp::kSocketTimedOut) && sent) {
      detail::throw_silence(request_, sent);
    }
    DWORD secure_failure = 0;
    {
      const MutexLock lock(x_->mutex);
      secure_failure = x_->secure_failure;
    }
    const FailureKind kind = winhttp::failure_kind(error);
    throw NetworkError(kind, winhttp::failure_text(error, secure_failure),
                       sent && kind != FailureKind::tls);
  }

  const Request& request_;
  Clock::time_point deadline_;
  // Declared in this order, so that the request handle is closed before its connection.
  InternetHandle connection_;
  InternetHandle handle_;
  std::shared_ptr<Exchange> x_;
};

// Where a redirect to `location` in the answer to `url` leads, after `redirects` followed:
// the address to ask next, or nothing when the redirect cannot be followed and the request
// takes the redirect's own answer then (redirect_failure_is_answer). Throws NetworkError for
// a redirect that cannot be followed otherwise (one too many, or to an address that is not
// http or https) and for one to another origin under same_origin_redirects, before anything
// is sent there.
std::optional<std::string> redirect_target(const Request& request, const std::string& url,
                                           const std::string& location, long redirects) {
  const std::string next = resolve_location(url, location);
  const bool followable = crack(next).has_value();
  if (!followable || redirects >= request.max_redirects) {
    if (request.redirect_failure_is_answer) return std::nullopt;
    if (!followable) {
      throw NetworkError(FailureKind::invalid_address,
                         "The server redirected to " + next + ", which is no http or https address",
                         true);
    }
    throw NetworkError(FailureKind::too_many_redirects,
                       "More than " + std::to_string(request.max_redirects) + " redirects followed",
                       true);
  }
  if (request.same_origin_redirects && url_origin(next) != url_origin(request.url)) {
    detail::throw_redirect_refused();
  }
  return next;
}

}  // namespace

Response perform(const Request& request) {
  throw_if_interrupted();
  const HINTERNET internet = session();

  const Clock::time_point started = Clock::now();
  std::string url = request.url;
  bool post = request.body.has_value();
  long redirects = 0;
  Response response;

  for (;;) {
    const std::optional<Address> address = crack(url);
    if (!address) {
      throw NetworkError(FailureKind::invalid_address, "Not an http or https address: " + url);
    }
    response = Response{};
    InFlight in_flight(internet, request, *address, post, started + request.deadline);
    in_flight.send(post);
    in_flight.read_status(response);
    const int status = response.status;
    if (status >= 300 && status <= 399) {
      if (const std::optional<std::string> location = in_flight.location()) {
        const std::optional<std::string> next = redirect_target(request, url, *location, redirects);
        if (!next) break;  // the redirect's answer is the answer
        ++redirects;
        url = *next;
        // As browsers do: after 301, 302 and 303 a POST becomes a GET without a body; 307
        // and 308 repeat the request as it was.
        if (status == 301 || status == 302 || status == 303) post = false;
        continue;
      }
    }
    in_flight.read_body(response);
    break;
  }
  throw_if_interrupted();
  response.library_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return response;
}

}  // namespace kestrova::http
