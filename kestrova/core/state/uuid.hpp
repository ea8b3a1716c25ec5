// Version-4 UUIDs: validation into the canonical form and generation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The canonical text (lower case, 8-4-4-4-12) of a valid version-4 UUID of the RFC 4122
// variant, or absent. Accepted forms: 32 hexadecimal digits in either case, with or without
// the hyphens of the canonical grouping, optionally in braces, optionally preceded by
// "urn:uuid:".
std::optional<std::string> valid_uuid4(std::string_view value);

// A fresh random version-4 UUID in canonical form (random bytes from the system's CSPRNG).
std::string random_uuid4();

}  // namespace kestrova
