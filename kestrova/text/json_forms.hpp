// The JSON text forms that the programs write. Every writer of JSON in the project goes
// through one of these, so that the forms stay the same everywhere.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kestrova {

// JSON values with member order kept as inserted or read.
using Json = nlohmann::ordered_json;

// Number rules shared by all forms: integers in decimal without fraction; other numbers in
// the shortest form that reads back to the same value, ".0" for a whole value, and the
// exponent form ("1e-05", "1e+16": sign and at least two digits) for magnitudes below
// 0.0001 and from 1e16 on. Non-finite numbers are written as null.

// The configuration form: two spaces of indentation per level, one member or item per
// line, ": " between key and value, keys in their order, characters outside ASCII as
// themselves, "{}" and "[]" for empty containers, no line end after the last bracket.
std::string to_config_json(const Json& value);

// The JSON-lines form: compact ("," and ":" without blanks), characters outside ASCII as
// themselves, no line end (the caller adds it).
std::string to_jsonl(const Json& value);

// The request-body form: one line, ", " between members and items, ": " between key and
// value, every character outside ASCII as a lower-case \uXXXX escape (a surrogate pair
// above U+FFFF), "/" not escaped.
std::string to_request_body(const Json& value);

// The command line's output form: as the configuration form, followed by one line feed.
std::string to_output_json(const Json& value);

// A number in the shortest round-trip form with ".0" for whole values and the exponent
// rules above (the form of floating-point numbers in every JSON form).
std::string format_float(double value);

}  // namespace kestrova
