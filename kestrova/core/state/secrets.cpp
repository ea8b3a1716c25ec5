#include "kestrova/core/state/secrets.hpp"

#include <algorithm>
#include <vector>

namespace kestrova {

bool is_secret_member(std::string_view name) {
  return std::find(SECRET_MEMBER_NAMES.begin(), SECRET_MEMBER_NAMES.end(), name) !=
         SECRET_MEMBER_NAMES.end();
}

bool remove_secrets(Json& value) {
  bool removed = false;
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      for (const std::string_view name : SECRET_MEMBER_NAMES) {
        if (current->erase(std::string(name)) > 0) removed = true;
      }
    }
    // Iterating an object visits its members' values.
    for (Json& child : *current) {
      if (child.is_structured()) pending.push_back(&child);
    }
  }
  return removed;
}

Json without_secrets(Json value) {
  remove_secrets(value);
  return value;
}

}  // namespace kestrova
