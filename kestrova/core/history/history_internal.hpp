// What only history.cpp and the checks of it use: one CSV field as a text of its own.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

// One CSV field as append_csv_field writes it.
std::string csv_field(std::string_view text);

}  // namespace kestrova
