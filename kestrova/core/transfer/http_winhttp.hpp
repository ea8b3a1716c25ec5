// What the WinHTTP transfer (http_winhttp.cpp, built on Windows only) makes of the error codes
// that WinHTTP reports: the kind of failure and a readable English message, as the libcurl
// transfer (http_curl.cpp) gives libcurl's own description.
#pragma once

#include <span>
#include <string>

#include "kestrova/core/base/failure_kind.hpp"

namespace kestrova::http::winhttp {

// A code that the transfer tells apart: its kind (whose name is the `error` of a
// server_error event) and a message of our own, for systems that have none in English (Wine
// has none at all for WinHTTP's codes).
struct Failure {
  unsigned long code;
  FailureKind kind;
  const char* text;
};
std::span<const Failure> failures();

// The kind of `code`: its row of failures(), FailureKind::transfer for any other.
FailureKind failure_kind(unsigned long code);

// The message of `code`, ending with the code itself ("... (WinHTTP error 12157)"): the
// system's English message where it has one, else the row's text, else a general one. With
// `secure_failure`, the flags that WinHTTP reported for a failed certificate check, a
// ERROR_WINHTTP_SECURE_FAILURE names what was wrong with the certificate.
std::string failure_text(unsigned long code, unsigned long secure_failure = 0);

}  // namespace kestrova::http::winhttp
