// The transfer interface over WinHTTP, Windows' own HTTP client: certificates are verified
// against the Windows certificate store (with the authorities a company installs there for
// its TLS-inspecting proxy) and the proxy is the system's, as Windows users expect.
//
// The session runs synchronously in the calling thread; each call that waits is bounded by
// WinHTTP's own time-outs (connecting, sending and each wait for data: the request's
// time-out). A watcher thread ends the exchange at its deadline, after a wait for data longer
// than the time-out, or at a request to stop, by closing the request handle, which makes the
// waiting call fail at once on Windows (Wine ends it only when its own time-out runs out).
// Redirects are
// followed here, not by WinHTTP, so that the same-origin rule, the bound and the schemes are
// checked before anything is sent to the new address.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// winhttp.h needs the types of windows.h.
#include <winhttp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/core/errors.hpp"
#include "kestrova/core/http.hpp"
#include "kestrova/core/http_common.hpp"
#include "kestrova/core/interrupt.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/platform/windows_text.hpp"

namespace kestrova::http {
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
  ~InternetHandle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Socket errors that some WinHTTP implementations pass through unchanged (winsock's
// WSAETIMEDOUT, WSAECONNREFUSED, WSAECONNRESET, WSAECONNABORTED).
constexpr DWORD kSocketTimedOut = 10060;
constexpr DWORD kSocketRefused = 10061;
constexpr DWORD kSocketReset = 10054;
constexpr DWORD kSocketAborted = 10053;

// The kind of failure of a WinHTTP error code.
std::string kind_of(DWORD error) {
  switch (error) {
    case kSocketTimedOut:
      return "timeout";
    case kSocketRefused:
    case kSocketReset:
    case kSocketAborted:
      return "connection";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "name_resolution";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection";
    case ERROR_WINHTTP_TIMEOUT:
      return "timeout";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "tls";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "too_many_redirects";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
      return "malformed_reply";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "invalid_address";
    default:
      return "transfer";
  }
}

std::string error_text(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0 && text != nullptr) {
    out = narrow(std::wstring_view(text, length));
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = "WinHTTP error " + std::to_string(error);
  return out;
}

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

// Ends the exchange at its deadline, after a wait for data longer than the time-out, or at a
// request to stop, by closing the request handle that the transfer's thread waits in; cause()
// tells which. WinHTTP's own receive time-out is kept as well, but not every implementation
// honours it while the answer's head is awaited.
class Watcher {
 public:
  enum class Cause { none, deadline, silence, stop };

  Watcher(Clock::time_point deadline, Clock::duration silence)
      : deadline_(deadline), silence_(silence), thread_([this] { run(); }) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The request handle to close; nullptr between requests.
  void watch(HINTERNET request) {
    const std::lock_guard lock(mutex_);
    request_ = request;
    if (cause_ != Cause::none && request_ != nullptr) close_locked();
  }
  // Forgets the handle, which the caller then closes itself (unless the watcher did).
  // Returns whether the watcher closed it.
  bool release() {
    const std::lock_guard lock(mutex_);
    const bool closed = closed_;
    request_ = nullptr;
    closed_ = false;
    return closed;
  }
  Cause cause() {
    const std::lock_guard lock(mutex_);
    return cause_;
  }
  // Around each wait for data: the answer's head, each piece of the body.
  void begin_wait() {
    const std::lock_guard lock(mutex_);
    waiting_ = true;
    wait_started_ = Clock::now();
  }
  void end_wait() {
    const std::lock_guard lock(mutex_);
    waiting_ = false;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      // The stop wake-up is an event that this thread looks at in short steps.
      lock.unlock();
      const bool stop = platform::wait_stop_wakeup(std::chrono::milliseconds(50));
      lock.lock();
      if (done_) break;
      if (stop || interrupt_requested()) {
        cause_ = Cause::stop;
      } else if (Clock::now() >= deadline_) {
        cause_ = Cause::deadline;
      } else if (waiting_ && Clock::now() - wait_started_ >= silence_) {
        cause_ = Cause::silence;
      }
      if (cause_ != Cause::none) {
        // Every later request handle is closed by watch() as soon as it is handed over.
        if (request_ != nullptr) close_locked();
        changed_.wait(lock, [this] { return done_; });
      }
    }
  }
  void close_locked() {
    if (closed_) return;
    WinHttpCloseHandle(request_);
    closed_ = true;
  }

  Clock::time_point deadline_;
  Clock::duration silence_;
  std::mutex mutex_;
  std::condition_variable changed_;
  HINTERNET request_ = nullptr;
  bool closed_ = false;
  bool done_ = false;
  bool waiting_ = false;
  Clock::time_point wait_started_;
  Cause cause_ = Cause::none;
  std::thread thread_;
};

// The session handle of the process; the system's proxy settings are read once:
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
          user.lpszProxyBypass != nullptr ? user.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0);
    }
    for (wchar_t* text : {user.lpszProxy, user.lpszProxyBypass, user.lpszAutoConfigUrl}) {
      if (text != nullptr) GlobalFree(text);
    }
    if (h != nullptr) return h;
  }
  HINTERNET h =
      WinHttpOpen(nullptr, kAutomaticProxy, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (h == nullptr) {
    h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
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
    throw Error("The HTTP library WinHTTP cannot be used: " + error_text(GetLastError()));
  }
  return handle;
}

}  // namespace

GlobalInit::~GlobalInit() = default;

Response perform(const Request& request) {
  throw_if_interrupted();
  const HINTERNET internet = session();

  const Clock::time_point started = Clock::now();
  Watcher watcher(started + request.deadline, request.timeout);
  const std::string origin = url_origin(request.url);
  std::string url = request.url;
  bool post = request.body.has_value();
  long redirects = 0;
  Response response;

  const auto fail = [&](DWORD error, bool sent) {
    // A handle closed by the watcher: the deadline or a request to stop.
    switch (watcher.cause()) {
      case Watcher::Cause::stop:
        throw_if_interrupted();
        throw Interrupted();
      case Watcher::Cause::deadline:
        detail::throw_deadline(request, sent);
      case Watcher::Cause::silence:
        detail::throw_silence(request, sent);
      case Watcher::Cause::none:
        break;
    }
    if ((error == ERROR_WINHTTP_TIMEOUT || error == kSocketTimedOut) && sent) {
      detail::throw_silence(request, sent);
    }
    throw NetworkError(kind_of(error), error_text(error), sent && kind_of(error) != "tls");
  };

  for (;;) {
    const std::optional<Address> address = crack(url);
    if (!address) {
      throw NetworkError("invalid_address", "Not an http or https address: " + url);
    }
    response = Response{};
    InternetHandle connection(WinHttpConnect(internet, address->host.c_str(), address->port, 0));
    if (connection.h == nullptr) fail(GetLastError(), false);
    InternetHandle handle(WinHttpOpenRequest(
        connection.h, post ? L"POST" : L"GET", address->path.c_str(), L"HTTP/1.1",
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        WINHTTP_FLAG_ESCAPE_DISABLE | (address->https ? WINHTTP_FLAG_SECURE : 0)));
    if (handle.h == nullptr) fail(GetLastError(), false);
    // The handle is the watcher's to close from now on; whoever closes it, it is closed once.
    struct Release {
      Watcher& watcher;
      InternetHandle& handle;
      ~Release() {
        if (watcher.release()) handle.h = nullptr;
      }
    } release{watcher, handle};
    watcher.watch(handle.h);

    // Connecting, sending and each wait for data are bounded by the request's time-out;
    // name resolution by the system's resolver.
    const int timeout = static_cast<int>(request.timeout.count() * 1000);
    WinHttpSetTimeouts(handle.h, 0, timeout, timeout, timeout);
    // The wait for the answer's head has a time-out of its own, which is not the receive
    // time-out everywhere.
    DWORD head_timeout = static_cast<DWORD>(timeout);
    WinHttpSetOption(handle.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_timeout,
                     sizeof head_timeout);
    DWORD redirect_policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(handle.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirect_policy,
                     sizeof redirect_policy);
    // No cookies and no stored credentials travel with the request.
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(handle.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
      headers += widen(name) + L": " + widen(value) + L"\r\n";
    }
    const std::string* body = post ? &*request.body : nullptr;
    if (!WinHttpSendRequest(
            handle.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            headers.empty() ? 0 : static_cast<DWORD>(-1),
            body != nullptr ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA,
            body != nullptr ? static_cast<DWORD>(body->size()) : 0,
            body != nullptr ? static_cast<DWORD>(body->size()) : 0, 0)) {
      fail(GetLastError(), false);
    }
    watcher.begin_wait();
    if (!WinHttpReceiveResponse(handle.h, nullptr)) fail(GetLastError(), true);
    watcher.end_wait();

    // The code as the answer wrote it, read by the rule of every system: WinHTTP's number
    // form would hand on whatever its own reading of a longer field makes of it.
    const std::optional<std::wstring> code = query_string(handle.h, WINHTTP_QUERY_STATUS_CODE);
    if (!code) fail(GetLastError(), true);
    const std::string code_text = narrow(*code);
    const std::optional<int> valid = detail::read_status_code(code_text);
    if (!valid) detail::throw_malformed_status(code_text);
    const int status = *valid;
    response.status = status;
    if (auto reason = query_string(handle.h, WINHTTP_QUERY_STATUS_TEXT)) {
      response.reason = narrow(*reason);
    }

    if (status >= 300 && status <= 399) {
      const std::optional<std::wstring> location = query_string(handle.h, WINHTTP_QUERY_LOCATION);
      if (location) {
        const std::string next = resolve_location(url, narrow(*location));
        const bool followable = crack(next).has_value();
        if (!followable || redirects >= request.max_redirects) {
          if (request.redirect_failure_is_answer) break;
          if (!followable) {
            throw NetworkError(
                "invalid_address",
                "The server redirected to " + next + ", which is no http or https address", true);
          }
          throw NetworkError(
              "too_many_redirects",
              "More than " + std::to_string(request.max_redirects) + " redirects followed", true);
        }
        if (request.same_origin_redirects && url_origin(next) != origin) {
          detail::throw_redirect_refused();
        }
        ++redirects;
        url = next;
        // As browsers do: after 301, 302 and 303 a POST becomes a GET without a body; 307
        // and 308 repeat the request as it was.
        if (status == 301 || status == 302 || status == 303) post = false;
        continue;
      }
    }

    // The body, within the read limit; a length announced and not reached is a cut body.
    std::optional<unsigned long long> announced;
    if (auto length = query_string(handle.h, WINHTTP_QUERY_CONTENT_LENGTH)) {
      try {
        announced = std::stoull(narrow(*length));
      } catch (const std::exception&) {
      }
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      DWORD read = 0;
      watcher.begin_wait();
      const BOOL got =
          WinHttpReadData(handle.h, buffer.data(), static_cast<DWORD>(buffer.size()), &read);
      watcher.end_wait();
      if (!got) {
        const DWORD error = GetLastError();
        if (watcher.cause() == Watcher::Cause::none && error == ERROR_WINHTTP_CONNECTION_ERROR) {
          throw NetworkError("incomplete_reply",
                             "The connection ended before the whole reply arrived", true);
        }
        fail(error, true);
      }
      if (read == 0) {
        if (announced && is_success(response.status) && response.body_size < *announced &&
            !response.cut_at_limit) {
          throw NetworkError("incomplete_reply",
                             "The reply ended after " + std::to_string(response.body_size) +
                                 " of " + std::to_string(*announced) + " bytes",
                             true);
        }
        break;
      }
      const detail::BodyStep step = detail::take_body(request, response, buffer.data(), read);
      if (step == detail::BodyStep::over_limit) detail::throw_reply_too_large(request);
      if (step == detail::BodyStep::stop) break;
      throw_if_interrupted();
    }
    break;
  }
  throw_if_interrupted();
  response.library_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return response;
}

}  // namespace kestrova::http
