// The rules that turn JSON values from a server reply or from config.json into the client's
// values: truth values, whole numbers and counts. Each rule lives here once; the callers
// name the field in their own errors.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// The truth value of a JSON value: false for false, null, 0, "", [] and {}; true otherwise
// (the text "false" included).
bool json_truth(const Json& value);

// A whole number as a reply sends it (messages_10d, poll_after_seconds): a number cut
// toward zero, true and false as 1 and 0, a text holding a whole decimal number with white space
// (as the C library classifies it) around it allowed. A number or such a text beyond the range
// of 64-bit integers (1e19, 1e300, 9223372036854775808, a number too large for a double) is
// held at the nearest end of that range: for these values it can only mean very many, or very
// few. Absent for anything else, null included.
std::optional<std::int64_t> reply_whole_number(const Json& value);

// A count as the status reply sends it (reporting_stations and the like), read leniently:
// missing and empty values are 0, true is 1, numbers are cut toward zero and held within
// 64 bits (infinite ones and texts with more digits than 64 bits hold as well), texts must
// spell a whole number (Unicode white space around it allowed), negative results are 0.
// Throws ReplyError (not_count) for any other value.
std::int64_t reply_count(const Json& value);

// A whole number as config.json holds it: a JSON integer within 64 bits, or a number with
// fraction whose value is whole and below 9e18 in size. Absent for anything else, so that
// the field keeps its value.
std::optional<std::int64_t> stored_whole_number(const Json& value);

}  // namespace kestrova
