// What the command line prints.
#pragma once

#include <ostream>

#include "kestrova/core/json_forms.hpp"

namespace kestrova::cli {

// A copy of `value` in which no object, at any depth of objects and lists, holds a secret
// member (SECRET_MEMBER_NAMES); everything else keeps its order.
Json safe_output(const Json& value);

// Writes safe_output(value) in the output form (indented, one line feed at the end).
void print_json(std::ostream& out, const Json& value);

}  // namespace kestrova::cli
