// A server address as --server, the store and the loading rules check it (is_server_address),
// held to the transfer library's own URL parser (linked here; the programs load it at run
// time): for every address taken, with each path the programs append, the library must read
// the scheme, host and port that url_origin reads and the path as it is appended, with no
// user, password, query, fragment or zone.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/state/config_store.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "support.hpp"

using namespace kestrova;

namespace {

// The paths appended to the server address: the calls of the request layer, the update
// check's list and the pages opened in a browser.
constexpr std::string_view kPaths[] = {"/api/v1/poll",   "/api/v1/register",     "/api/v1/report",
                                       "/api/v1/status", "/api/v1/viewer-token", "/versions.txt",
                                       "/map.html",      "/help.html",           "/"};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A part as the library reads it; absent when it has none.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  curl_free(value);
  return text;
}

// The same host: IPv6 addresses by their bytes (the library writes them in their shortest
// form), names and IPv4 addresses as text in any case.
bool same_host(std::string_view ours, std::string_view theirs) {
  if (ours.starts_with('[') || theirs.starts_with('[')) {
    if (!ours.starts_with('[') || !ours.ends_with(']') || !theirs.starts_with('[') ||
        !theirs.ends_with(']')) {
      return false;
    }
    const std::string a(ours.substr(1, ours.size() - 2));
    const std::string b(theirs.substr(1, theirs.size() - 2));
    in6_addr first{};
    in6_addr second{};
    return inet_pton(AF_INET6, a.c_str(), &first) == 1 &&
           inet_pton(AF_INET6, b.c_str(), &second) == 1 &&
           std::string_view(reinterpret_cast<const char*>(&first), sizeof first) ==
               std::string_view(reinterpret_cast<const char*>(&second), sizeof second);
  }
  return equals_ignoring_ascii_case(ours, theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (!is_server_address(text)) return 0;
  // What the programs make of it: the stored form, each path appended to it.
  const std::string server = strip_trailing_slashes(text);
  const std::string origin = url_origin(server);
  fuzz::require(!origin.empty(), "an address taken has no origin");
  const std::size_t separator = origin.find("://");
  const std::size_t colon = origin.rfind(':');
  const std::string_view scheme = std::string_view(origin).substr(0, separator);
  const std::string_view host =
      std::string_view(origin).substr(separator + 3, colon - separator - 3);
  const std::string_view port = std::string_view(origin).substr(colon + 1);
  const std::size_t authority_end = server.find('/', server.find("://") + 3);
  const std::string base_path =
      authority_end == std::string::npos ? std::string() : server.substr(authority_end);

  for (const std::string_view path : kPaths) {
    const std::string address = server + std::string(path);
    const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    fuzz::require(url != nullptr, "no memory for the URL");
    // The flags with which the library reads the address of a transfer.
    const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                                        CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    fuzz::require(code == CURLUE_OK, "the transfer library refuses an address taken");
    fuzz::require(part(url.get(), CURLUPART_SCHEME) == std::string(scheme),
                  "the transfer library reads another scheme");
    const std::optional<std::string> their_host = part(url.get(), CURLUPART_HOST);
    fuzz::require(their_host && same_host(host, *their_host),
                  "the transfer library reads another host");
    fuzz::require(part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) == std::string(port),
                  "the transfer library reads another port");
    fuzz::require(part(url.get(), CURLUPART_PATH) == base_path + std::string(path),
                  "the transfer library reads another path");
    for (const CURLUPart absent : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                                   CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_ZONEID}) {
      fuzz::require(!part(url.get(), absent), "the transfer library reads a part of its own");
    }
  }
  return 0;
}
