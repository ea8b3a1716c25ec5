// The members that carry secrets of the installation. config.json keeps them (it is the one
// place they live); every other file the client writes, and everything it prints, goes
// without them at every depth, whatever a server echoes back.
#pragma once

#include <array>
#include <string_view>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

inline constexpr std::array<std::string_view, 2> SECRET_MEMBER_NAMES{"client_secret",
                                                                     "lease_token"};

bool is_secret_member(std::string_view name);

// Removes every member named in SECRET_MEMBER_NAMES from the objects of `value`, at every
// depth of objects and arrays; the rest keeps its order. Iterative. Returns true when
// something was removed.
bool remove_secrets(Json& value);

// A copy of `value` without the secret members.
Json without_secrets(Json value);

}  // namespace kestrova
