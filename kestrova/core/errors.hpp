// The failures that operations throw. Each carries a finished message for the user; the
// command line prints it through the catalogue's `error` text.
//
// Files and processes fail with std::system_error from the platform layer; outcomes that
// are results (a download that failed inside a probe) are values, not exceptions.
#pragma once

#include <stdexcept>
#include <string>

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
