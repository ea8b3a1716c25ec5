// What only catalogue.cpp and the checks of it use: the catalogue's list of keys.
#pragma once

#include <string_view>
#include <vector>

namespace kestrova::i18n {

// The catalogue's keys in their order (the same in both languages).
const std::vector<std::string_view>& catalogue_keys();

}  // namespace kestrova::i18n
