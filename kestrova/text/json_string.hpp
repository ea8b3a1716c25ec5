// The JSON string form shared by the writers of json_forms and the history's record reader.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

// Appends `text` as a JSON string in the forms that keep characters outside ASCII as
// themselves: quoted, the quotation mark and the backslash escaped, control characters as
// \n, \r, \t, \b, \f or a lower-case \u00XX escape, "/" as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kestrova
