// The request layer: every JSON call to the coordination server goes through
// Client::_request, which uses these pieces.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// The User-Agent value of every request: "Kestrova/" and the version.
std::string user_agent();

// `server` with every trailing "/" removed, followed by `path` (which begins with "/").
std::string request_address(std::string_view server, std::string_view path);

// True for a server address that may be stored. Judged on the value that is stored, `text`
// without its trailing "/": UTF-8 text that begins with "http://" or "https://" (in any
// case), holds no white space and no control character, and names a host (http::url_origin
// gives it an origin; "http://", "https:///", "http://user@:8080/x" have none). The one check of
// the command line's --server and of Client::set_server.
bool is_server_address(std::string_view text);

// `text` for a message: bytes that are no UTF-8 and control characters as \xNN escapes,
// so that the message itself stays printable text.
std::string printable_text(std::string_view text);

// The reply body decoded as UTF-8 and parsed as JSON. Throws ReplyError with the kinds
// "empty_reply", "invalid_utf8" and "invalid_json", and "malformed_reply" for a reply nested
// deeper than MAX_REPLY_DEPTH.
Json decode_reply(const std::string& body);

// A short name of the kind of a failure, for the `error` field of failure events.
std::string failure_kind(const std::exception& failure);

// The `detail` field of a failure event: the failure's message, its first `count`
// characters.
std::string failure_detail(const std::exception& failure, std::size_t count);

// Throws ReplyError ("not_object") unless `reply` is a JSON object; `path` names the call.
void require_object(const Json& reply, std::string_view path);

}  // namespace kestrova
