// The server's versions.txt as the daily update check reads it, and the notice it leads to.
#include "kestrova/core/participation/update_check.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/text/utf8.hpp"
#include "support.hpp"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::u32string> text = decode_utf8(fuzz::as_text(data, size));
  if (!text) return 0;  // the check fails with invalid_utf8
  const auto values = parse_versions_text(*text);
  for (const auto& [key, value] : values) {
    version_tuple(key);
    version_tuple(value);
  }
  if (const auto version = values.find("version"); version != values.end()) {
    if (is_newer_version(version->second)) {
      i18n::tr("de", "update_available", {{"version", version->second}});
      i18n::tr("en", "update_available", {{"version", version->second}});
    }
  }
  return 0;
}
