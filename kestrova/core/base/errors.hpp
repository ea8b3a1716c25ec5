// The failures that operations throw. Each carries a finished message for the user; the
// command line prints it through the catalogue's `error` text.
//
// Files and processes fail with std::system_error from the platform layer; outcomes that
// are results (a download that failed inside a probe) are values, not exceptions.
#pragma once

#include <stdexcept>
#include <string>

#include "kestrova/core/base/failure_kind.hpp"

namespace kestrova {

// Base of the system's own failures: the message is complete and shown as it is.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply of the coordination server with an HTTP status that is no success.
class HttpStatusError : public Error {
 public:
  HttpStatusError(int status, const std::string& message) : Error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A transfer that did not end with a complete reply: no connection, a TLS failure, a
// time-out, too many redirects, a reply over the read limit. `kind` says which (its name goes
// to the event log), the message is the transfer's own description.
class NetworkError : public Error {
 public:
  NetworkError(FailureKind kind, const std::string& message, bool request_sent = false)
      : Error(message), kind_(kind), request_sent_(request_sent) {}
  FailureKind kind() const { return kind_; }
  // Whether the request had gone out whole before the failure: false for failures of name
  // resolution, connecting, the TLS handshake and sending; true for failures while waiting
  // for the answer or reading it.
  bool request_sent() const { return request_sent_; }

 private:
  FailureKind kind_;
  bool request_sent_;
};

// A reply that arrived but cannot be used: an empty body, bytes that are not UTF-8, text
// that is not JSON, JSON of the wrong shape, a value that cannot be converted.
class ReplyError : public Error {
 public:
  ReplyError(FailureKind kind, const std::string& message) : Error(message), kind_(kind) {}
  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
};

// Viewing the status or the map is not allowed yet (texts status_locked, map_locked).
class AccessDeniedError : public Error {
 public:
  using Error::Error;
};

// A request the server or the client itself refuses (texts map_rate, map_token_invalid).
class RefusalError : public Error {
 public:
  using Error::Error;
};

// The configuration file cannot be read or parsed; the start stops.
class ConfigError : public Error {
 public:
  using Error::Error;
};

// The user interrupted the running operation (Ctrl+C).
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace kestrova
