// The text catalogue: every text the programs show, in German and English, and the choice
// of language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrova::i18n {

// One named value for a template placeholder: integers in decimal, texts as they are.
struct Arg {
  Arg(std::string_view name_, std::string_view value_) : name(name_), value(value_) {}
  Arg(std::string_view name_, const char* value_) : name(name_), value(value_) {}
  Arg(std::string_view name_, const std::string& value_) : name(name_), value(value_) {}
  template <typename Int>
  requires std::is_integral_v<Int> &&
      (!std::is_same_v<Int, bool>)Arg(std::string_view name_, Int value_)
      : name(name_), value(std::to_string(value_)) {}

  std::string name;
  std::string value;
};
using Args = std::vector<Arg>;

// "de" when the value, in lower case, begins with "de"; otherwise (absent and empty
// included) "en".
std::string normalize_language(std::optional<std::string_view> value);

// The user's language: German for a German Windows UI, else the language of the LC_CTYPE
// locale, else of the first of LC_ALL, LC_CTYPE, LANG and LANGUAGE (its first entry before
// a colon) that is set. Never fails; English when nothing decides.
std::string detect_language();

// The decision of detect_language from its inputs, so that it can be tested:
// `ctype_locale` is the process's LC_CTYPE locale name (absent, "C" and "POSIX" name no
// language) and `env` looks up an environment variable.
using EnvLookup = std::optional<std::string> (*)(const std::string&);
std::string detect_language_from(bool windows_ui_german, std::optional<std::string> ctype_locale,
                                 EnvLookup env);

// The template of `key` in normalize_language(language) with its placeholders filled.
// A key that the catalogue lacks is its own template. Values whose names do not occur are
// ignored. Throws std::invalid_argument when a placeholder of the template has no value.
std::string tr(std::optional<std::string_view> language, std::string_view key,
               const Args& values = {});

}  // namespace kestrova::i18n
