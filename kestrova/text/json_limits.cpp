/*
 * Guards JSON parsing by scanning the raw text before the library sees it. Both readings make the
 * same two tests, depth and NUL bytes, and differ in how they refuse: one throws, the other
 * returns a discarded value.
 */
#include "kestrova/text/json_limits.hpp"

namespace kestrova {

JsonTooDeep::JsonTooDeep(std::size_t limit)
    : std::runtime_error("nested deeper than " + std::to_string(limit) + " levels") {}

bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // An escape covers one character, so in "\\" the second backslash leaves the closing
      // quotation mark its meaning.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 2, "[[1]]" passes and "[[[" stops at its third bracket.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // Without the test, a stray closing bracket would wrap the unsigned count.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

Json parse_bounded_json(std::string_view text, std::size_t limit) {
  if (!json_depth_within(text, limit)) throw JsonTooDeep(limit);
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    // The library's own error for an unexpected character, at the NUL byte (1-based).
    throw Json::parse_error::create(101, nul + 1, "syntax error: a NUL byte is no JSON",
                                    static_cast<const Json*>(nullptr));
  }
  return Json::parse(text.begin(), text.end());
}

Json parse_bounded_json_or_discarded(std::string_view text, std::size_t limit) {
  if (!json_depth_within(text, limit) || text.find('\0') != std::string_view::npos)
    return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace kestrova
