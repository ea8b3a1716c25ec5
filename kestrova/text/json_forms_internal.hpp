// What only json_forms.cpp and the checks of it use: the archive form written from a tree.
#pragma once

#include <string>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// The archive form of nested values: one line, ", " and ": ", the members of every object
// sorted by key in character code order at every depth, characters outside ASCII as
// themselves. The history's record reader writes this form straight from a line, without a
// tree; this writer, from a tree, is the reference its tests hold it to.
std::string to_archive_json(const Json& value);

}  // namespace kestrova
