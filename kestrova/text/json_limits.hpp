// Bounds on JSON that comes from outside the process: server replies, config.json, history
// lines, the location page's request body. Parsing itself does not recurse, but copying,
// comparing and writing a value do, once per level; a bound on the depth keeps all of them
// within the stack, so a value past it is refused where it is read.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// The deepest nesting of arrays and objects accepted anywhere ("[]" is one level, a bare
// number none). Every writer refuses deeper values as well.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// Server replies are held a few levels lower, so that a reply stored inside a history
// record, or a member of it stored in config.json or printed inside another reply, still
// reads back within MAX_JSON_DEPTH.
inline constexpr std::size_t MAX_REPLY_DEPTH = MAX_JSON_DEPTH - 8;

// Thrown by parse_bounded_json for a text nested deeper than its bound.
class JsonTooDeep : public std::runtime_error {
 public:
  explicit JsonTooDeep(std::size_t limit);
};

// True when no array or object in `text` lies deeper than `limit` levels. Exact for valid
// JSON (brackets inside strings do not count); for other text the parse that follows fails
// anyway. Linear and without recursion.
bool json_depth_within(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// Json::parse after the depth check: throws JsonTooDeep beyond `limit`, Json::exception for
// text that is no JSON. The JSON library takes a NUL byte for the end of its input, so that
// `{"a":1}`, a NUL byte and any bytes after it would read as an object; no JSON text holds a
// NUL byte (it is no token, and inside a string it has to be escaped), so both readings here
// refuse such a text.
Json parse_bounded_json(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// The same reading without exceptions: the value, or a discarded one (is_discarded()) for a
// text that is too deep or no JSON.
Json parse_bounded_json_or_discarded(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

}  // namespace kestrova
