#include "kestrova/cli/output.hpp"

namespace kestrova::cli {

Json safe_output(const Json& value) {
  if (value.is_object()) {
    Json copy = Json::object();
    for (const auto& [key, member] : value.items()) {
      if (key == "lease_token" || key == "client_secret") continue;
      copy[key] = safe_output(member);
    }
    return copy;
  }
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& item : value) copy.push_back(safe_output(item));
    return copy;
  }
  return value;
}

void print_json(std::ostream& out, const Json& value) {
  out << to_output_json(safe_output(value));
  out.flush();
}

}  // namespace kestrova::cli
