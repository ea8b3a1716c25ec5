// The kinds of failure the system tells apart, with the one table of their names. The names
// are written to files that outlive the program and are read by others: the `error` field of
// the server_error, update_check_error and probe events, and the `error_class` of a check's
// report and history record. A name, once written, never changes.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrova {

enum class FailureKind {
  // A transfer that did not end with a complete answer (NetworkError), from either HTTP back
  // end: no route to or no connection with the server, its name unresolved, the TLS handshake
  // or the certificate check failed, a deadline or a wait for data ran out, a redirect bound
  // or rule broken, the answer cut short, an address that is no http or https one, and
  // anything else the transfer reports.
  connection,
  name_resolution,
  tls,
  timeout,
  too_many_redirects,
  redirect_refused,
  incomplete_reply,
  invalid_address,
  transfer,
  // An answer that cannot be read or stored: a transfer whose answer is no valid HTTP
  // (NetworkError), or a reply nested too deep or a secret past its bound (ReplyError).
  malformed_reply,
  // A body past the read limit (NetworkError), or a reply whose values would make the
  // configuration file too large (ReplyError).
  reply_too_large,
  // A reply that arrived but cannot be used (ReplyError).
  empty_reply,
  invalid_utf8,
  invalid_json,
  not_object,
  not_count,
  invalid_messages_10d,
  invalid_assignment,
  invalid_poll_after_seconds,
  invalid_time,
  // The other failures of a server request or an update check (failure_kind in request.hpp):
  // an HTTP status that is no success, a failure of the system (a file that cannot be
  // saved), any other failure.
  http_status,
  os_error,
  error,
  // A check's own outcomes (error_class): a download that failed before its request was
  // sent, an answer with a status that is no success, a success answer that holds no
  // plausible list. A download that failed after the request was sent keeps its transfer
  // kind.
  network_error,
  http_error,
  invalid_response,
};

struct FailureKindName {
  FailureKind kind;
  std::string_view name;
};

// One row per kind, in the order of the enumeration.
inline constexpr FailureKindName kFailureKindNames[] = {
    {FailureKind::connection, "connection"},
    {FailureKind::name_resolution, "name_resolution"},
    {FailureKind::tls, "tls"},
    {FailureKind::timeout, "timeout"},
    {FailureKind::too_many_redirects, "too_many_redirects"},
    {FailureKind::redirect_refused, "redirect_refused"},
    {FailureKind::incomplete_reply, "incomplete_reply"},
    {FailureKind::invalid_address, "invalid_address"},
    {FailureKind::transfer, "transfer"},
    {FailureKind::malformed_reply, "malformed_reply"},
    {FailureKind::reply_too_large, "reply_too_large"},
    {FailureKind::empty_reply, "empty_reply"},
    {FailureKind::invalid_utf8, "invalid_utf8"},
    {FailureKind::invalid_json, "invalid_json"},
    {FailureKind::not_object, "not_object"},
    {FailureKind::not_count, "not_count"},
    {FailureKind::invalid_messages_10d, "invalid_messages_10d"},
    {FailureKind::invalid_assignment, "invalid_assignment"},
    {FailureKind::invalid_poll_after_seconds, "invalid_poll_after_seconds"},
    {FailureKind::invalid_time, "invalid_time"},
    {FailureKind::http_status, "http_status"},
    {FailureKind::os_error, "os_error"},
    {FailureKind::error, "error"},
    {FailureKind::network_error, "network_error"},
    {FailureKind::http_error, "http_error"},
    {FailureKind::invalid_response, "invalid_response"},
};

namespace detail {

// Every row stands at the place of its kind and the table ends with the last kind
// (invalid_response, named here: a kind added after it is named instead), so that a kind
// without its row, or a row out of order, does not compile.
constexpr bool failure_kind_names_complete() {
  std::size_t place = 0;
  for (const FailureKindName& row : kFailureKindNames) {
    if (static_cast<std::size_t>(row.kind) != place++ || row.name.empty()) return false;
  }
  return place == static_cast<std::size_t>(FailureKind::invalid_response) + 1;
}
static_assert(failure_kind_names_complete());

}  // namespace detail

// The name of `kind` as the event log, the history and the reports write it.
constexpr std::string_view failure_kind_name(FailureKind kind) {
  return kFailureKindNames[static_cast<std::size_t>(kind)].name;
}

}  // namespace kestrova
