// The request layer: every JSON call to the coordination server goes through
// server_request.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/base/failure_kind.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// The User-Agent value of every request: "Kestrova/" and the version.
std::string user_agent();

// `server` with every trailing "/" removed, followed by `path` (which begins with "/").
std::string request_address(std::string_view server, std::string_view path);

// The reply body decoded as UTF-8 and parsed as JSON. Throws ReplyError with the kinds
// empty_reply, invalid_utf8 and invalid_json, and malformed_reply for a reply nested deeper
// than MAX_REPLY_DEPTH.
Json decode_reply(const std::string& body);

// The kind of a failure, whose name is the `error` field of failure events: the kind of a
// NetworkError or ReplyError, http_status for an HttpStatusError, os_error for a
// std::system_error, error for any other.
FailureKind failure_kind(const std::exception& failure);

// The `detail` field of a failure event: the failure's message, its first `count`
// characters.
std::string failure_detail(const std::exception& failure, std::size_t count);

// Throws ReplyError (not_object) unless `reply` is a JSON object; `path` names the call.
void require_object(const Json& reply, std::string_view path);

// One JSON call to the coordination server of `store`'s configuration: a POST of `body` in
// the request-body form, or a GET without one, with `timeout` (default: the settings'
// request time-out) for connecting and for each wait for data. Returns the reply parsed as
// JSON, any JSON value, after storing the contact time and saving. Every failure
// (NetworkError, HttpStatusError with the status, ReplyError, a failed save) is written as a
// `server_error` event and passed on; Interrupted passes on without an event.
Json server_request(ConfigStore& store, const Context& context, std::string_view path,
                    const std::optional<Json>& body = std::nullopt,
                    std::optional<std::chrono::seconds> timeout = std::nullopt);

// Writes `failure` as a `server_error` event for `path`; a log that cannot be written is
// ignored.
void log_server_error(const Context& context, std::string_view path, const std::exception& failure);

}  // namespace kestrova
