// Installation ids as config.json or the Windows registry hand them over.
#include "kestrova/core/state/uuid.hpp"
#include "support.hpp"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> canonical = valid_uuid4(fuzz::as_text(data, size));
  if (!canonical) return 0;
  fuzz::require(canonical->size() == 36, "a canonical id is not 36 characters long");
  fuzz::require(valid_uuid4(*canonical) == canonical,
                "a canonical id is not its own canonical form");
  return 0;
}
