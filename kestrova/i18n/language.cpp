#include "kestrova/i18n/catalogue.hpp"

#include <array>

#include "kestrova/platform/platform.hpp"
#include "kestrova/text/ascii.hpp"

namespace kestrova::i18n {
namespace {

// The language part of a locale name: "de" of "de_DE.UTF-8", "de_AT@euro" and "de-DE",
// "German" of the Windows form "German_Germany.1252". Absent for the C and POSIX locales
// (C.UTF-8 included), which name no language.
std::optional<std::string_view> locale_language(std::string_view locale) {
  const std::string_view language = locale.substr(0, locale.find_first_of("_.@-"));
  if (language.empty() || equals_ignoring_ascii_case(language, "C") ||
      equals_ignoring_ascii_case(language, "POSIX")) {
    return std::nullopt;
  }
  return language;
}

std::string language_of(std::string_view language) {
  // Windows spells the language out in its locale names.
  if (equals_ignoring_ascii_case(language, "german")) {
    return "de";
  }
  return normalize_language(language);
}

}  // namespace

std::string detect_language_from(bool windows_ui_german, std::optional<std::string> ctype_locale,
                                 EnvLookup env) {
  if (windows_ui_german) {
    return "de";
  }
  if (ctype_locale) {
    if (const auto language = locale_language(*ctype_locale)) {
      return language_of(*language);
    }
  }
  // The process runs in the C locale (often because the user's locale is not installed):
  // the user's own choice is the first of these variables that is set.
  static constexpr std::array<const char*, 4> kVariables{"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"};
  for (const char* name : kVariables) {
    const std::optional<std::string> value = env(name);
    if (!value || value->empty()) {
      continue;
    }
    std::string_view locale = *value;
    if (std::string_view(name) == "LANGUAGE") {
      locale = locale.substr(0, locale.find(':'));
    }
    const auto language = locale_language(locale);
    return language ? language_of(*language) : "en";
  }
  return "en";
}

std::string detect_language() {
  bool windows_german = false;
  try {
    windows_german = platform::windows_ui_language_is_german();
  } catch (...) {
    // Ignored: the locale still decides.
  }
  try {
    return detect_language_from(windows_german, platform::ctype_locale_name(), &platform::env);
  } catch (...) {
    return windows_german ? "de" : "en";
  }
}

}  // namespace kestrova::i18n
