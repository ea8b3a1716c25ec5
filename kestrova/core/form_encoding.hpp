// The form-style encoding of queries and fragments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

// ASCII letters, digits and _ . - ~ stay as they are, a space becomes "+", every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

// The pairs as key=value, each side encoded, joined by "&".
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kestrova
