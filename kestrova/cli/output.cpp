#include "kestrova/cli/output.hpp"

#include "kestrova/core/secrets.hpp"

namespace kestrova::cli {

Json safe_output(const Json& value) { return without_secrets(value); }

void print_json(std::ostream& out, const Json& value) {
  out << to_output_json(safe_output(value));
  out.flush();
}

}  // namespace kestrova::cli
