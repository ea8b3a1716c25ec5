// Texts that the catalogue does not hold, because they are built into whole pages, page
// addresses or the error e-mail, come as a pair of both languages side by side and are
// chosen by one rule: English for "en", German for any other value. The Client hands over
// its settled language ("de" or "en"); German is the choice for anything else.
#pragma once

#include <string_view>

namespace kestrova::i18n {

// Whether a page in `language` is written in English.
constexpr bool english(std::string_view language) { return language == "en"; }

// The code a page in `language` declares ("en" or "de").
constexpr const char* page_language(std::string_view language) {
  return english(language) ? "en" : "de";
}

// One text, or one set of texts, in both languages.
template <typename Text>
struct Bilingual {
  Text en;
  Text de;

  constexpr const Text& pick(std::string_view language) const {
    return english(language) ? en : de;
  }
};

template <typename Text>
Bilingual(Text, Text) -> Bilingual<Text>;

}  // namespace kestrova::i18n
