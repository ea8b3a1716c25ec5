#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/i18n/catalogue_internal.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::i18n {
namespace {

TEST(CatalogueTest, LanguageValuesThatBeginWithDeChooseGerman) {
  const struct {
    std::optional<std::string_view> language;
    const char* expected;
  } cases[] = {
      {"de", "Beenden"},      {"de-AT", "Beenden"}, {"DE", "Beenden"}, {"dE_ch", "Beenden"},
      {"deutsch", "Beenden"}, {"en", "Quit"},       {"fr", "Quit"},    {"", "Quit"},
      {std::nullopt, "Quit"}, {"d", "Quit"},        {" de", "Quit"},   {"xde", "Quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language ? "language \"" + std::string(*c.language) + "\"" : "no language");
    EXPECT_EQ(tr(c.language, "quit"), c.expected);
    EXPECT_EQ(normalize_language(c.language), std::string(c.expected) == "Quit" ? "en" : "de");
  }
}

TEST(CatalogueTest, UnknownKeyIsShownAsItIs) {
  for (const char* language : {"de", "en"}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(tr(language, "no_such_key"), "no_such_key");
    EXPECT_EQ(tr(language, "no_such_{key}"), "no_such_{key}");
    EXPECT_EQ(tr(language, ""), "");
  }
}

TEST(CatalogueTest, FillsPlaceholdersWithIntegersAndTexts) {
  EXPECT_EQ(tr("en", "eligible", {{"count", 7}, {"expires", "2024-05-01 12:00:00 UTC"}}),
            "Participation: 7/10 · oldest required message expires 2024-05-01 12:00:00 UTC");
  // The order of the values does not matter, and a placeholder may be filled with a text
  // that looks like a placeholder without that being filled in turn.
  EXPECT_EQ(tr("de", "onboarding",
               {{"expires", "{count}"}, {"minutes", 10LL - 4}, {"count", std::size_t{4}}}),
            "Aufbau: 4/10 · noch ungefähr 6 Minuten · älteste Meldung verfällt {count}");
  EXPECT_EQ(tr("de", "error", {{"detail", std::string("Zeitüberschreitung")}}),
            "Fehler: Zeitüberschreitung");
  EXPECT_EQ(tr("en", "quality_mixed", {{"up", 0}, {"down", -1}, {"providers", 3u}}),
            "Measurement quality: regional disagreement · 0 green / -1 red · 3 providers");
}

TEST(CatalogueTest, IgnoresValuesTheTemplateDoesNotUse) {
  EXPECT_EQ(tr("en", "version_current", {{"version", "0.1.7"}, {"extra", "x"}}),
            "Version 0.1.7 is current");
  EXPECT_EQ(tr("de", "quit", {{"count", 1}}), "Beenden");
}

TEST(CatalogueTest, MissingPlaceholderValueIsTheCallersFault) {
  EXPECT_THROW(tr("en", "eligible", {{"count", 7}}), std::invalid_argument);
  EXPECT_THROW(tr("de", "version_current"), std::invalid_argument);
  EXPECT_THROW(tr("en", "version_current", {{"Version", "0.1.7"}}), std::invalid_argument);
}

TEST(CatalogueTest, TextsWithSpecialCharacters) {
  const struct {
    const char* language;
    const char* key;
    const char* expected;
  } cases[] = {
      // U+2026 after a blank, U+00B7 and U+2013.
      {"de", "loading", "Status wird geladen \u2026"},
      {"en", "participation_check", "Checking participation \u2026"},
      {"de", "quality_summary", "Messqualit\u00e4t: 5 Stationen \u00b7 2 Provider"},
      {"en", "update_available", "Update 0.2.0 available \u2013 open download"},
      {"de", "update_available", "Update 0.2.0 verf\u00fcgbar \u2013 Download \u00f6ffnen"},
      // The language entry is bilingual either way round.
      {"de", "language", "Sprache / Language"},
      {"en", "language", "Language / Sprache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.key);
    EXPECT_EQ(tr(c.language, c.key, {{"stations", 5}, {"providers", 2}, {"version", "0.2.0"}}),
              c.expected);
  }
}

// Every placeholder name that the callers pass.
constexpr std::array<std::string_view, 16> kPlaceholderNames = {
    "count",   "minutes", "expires", "stations", "providers", "up",  "down", "last",
    "seconds", "version", "format",  "cell",     "detail",    "due", "ms",   "url",
};

// The placeholders of a template: each name is filled with a marker, and the markers that
// show up in the text are the names it uses.
std::set<std::string> placeholders_of(const std::string& language, std::string_view key,
                                      std::string* filled) {
  Args values;
  for (std::string_view name : kPlaceholderNames) {
    values.emplace_back(name, "<" + std::string(name) + ">");
  }
  *filled = tr(language, key, values);
  std::set<std::string> used;
  for (std::string_view name : kPlaceholderNames) {
    if (filled->find("<" + std::string(name) + ">") != std::string::npos) {
      used.emplace(name);
    }
  }
  return used;
}

TEST(CatalogueTest, BothLanguagesHaveEveryKeyWithTheSamePlaceholders) {
  const std::vector<std::string_view> expected_keys = {
      "loading",
      "participation_check",
      "eligible",
      "onboarding",
      "onboarding_empty",
      "grace",
      "access_locked",
      "mpc_up",
      "mpc_down",
      "mpc_unknown",
      "mpc_mixed",
      "server_up",
      "server_down",
      "server_unknown",
      "quality_none",
      "quality_summary",
      "quality_mixed",
      "server_contact",
      "update_available",
      "version_current",
      "open_map",
      "open_history",
      "open_statistics",
      "export_history",
      "history_exported",
      "open_help",
      "about",
      "diagnostics",
      "send_email",
      "email_opened",
      "language",
      "quit",
      "tray_started",
      "tray_area_missing",
      "language_changed",
      "status_locked",
      "map_locked",
      "map_rate",
      "map_token_invalid",
      "protocol_invalid",
      "invalid_location_mode",
      "invalid_coordinates",
      "manual_coordinates",
      "location_saved",
      "location_cell_saved",
      "error",
      "progress_registered",
      "progress_identity_replaced",
      "progress_assignment",
      "progress_checking",
      "progress_checked_up",
      "progress_checked_down",
      "progress_next_poll",
      "progress_location_page",
  };
  ASSERT_EQ(catalogue_keys(), expected_keys);

  for (std::string_view key : catalogue_keys()) {
    SCOPED_TRACE(std::string(key));
    std::string german;
    std::string english;
    // Throws when a template uses a name that no caller passes.
    const std::set<std::string> german_names = placeholders_of("de", key, &german);
    const std::set<std::string> english_names = placeholders_of("en", key, &english);
    EXPECT_EQ(german_names, english_names);
    for (const std::string* text : {&german, &english}) {
      EXPECT_NE(*text, key);
      EXPECT_FALSE(text->empty());
      EXPECT_EQ(text->find_first_of("{}"), std::string::npos) << *text;
    }
  }
}

// The environment that detect_language_from sees in a test case.
const std::map<std::string, std::string>* g_env = nullptr;

std::optional<std::string> fake_env(const std::string& name) {
  const auto it = g_env->find(name);
  return it == g_env->end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST(LanguageDetectionTest, DecidesFromWindowsUiThenLocaleThenEnvironment) {
  const struct {
    const char* name;
    bool windows_german;
    std::optional<std::string> ctype_locale;
    std::map<std::string, std::string> env;
    const char* expected;
  } cases[] = {
      {"German Windows UI wins over the locale", true, "en_US.UTF-8", {{"LANG", "en_US"}}, "de"},
      {"German Windows UI without any locale", true, std::nullopt, {}, "de"},
      {"German locale", false, "de_DE.UTF-8", {}, "de"},
      {"German locale with modifier", false, "de_AT@euro", {}, "de"},
      {"bare language", false, "de", {}, "de"},
      {"Windows form of the locale name", false, "German_Germany.1252", {}, "de"},
      {"a named locale decides before the environment",
       false,
       "en_US.UTF-8",
       {{"LANG", "de_DE.UTF-8"}},
       "en"},
      {"Danish is not German", false, "da_DK.UTF-8", {}, "en"},
      {"C locale falls back to LANG", false, "C", {{"LANG", "de_DE.UTF-8"}}, "de"},
      {"POSIX locale falls back to LANG", false, "POSIX", {{"LANG", "de_DE.UTF-8"}}, "de"},
      {"C.UTF-8 names no language", false, "C.UTF-8", {{"LANG", "de_DE.UTF-8"}}, "de"},
      {"no locale falls back to LANG", false, std::nullopt, {{"LANG", "de_DE.UTF-8"}}, "de"},
      {"English LANG", false, "C", {{"LANG", "en_US.UTF-8"}}, "en"},
      {"LC_ALL before LANG",
       false,
       "C",
       {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
       "en"},
      {"LC_CTYPE before LANG", false, "C", {{"LC_CTYPE", "de_CH.UTF-8"}, {"LANG", "en_GB"}}, "de"},
      {"LANG before LANGUAGE", false, "C", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "de"}}, "en"},
      // The first variable that is set decides, even when it names no language.
      {"LANG=C stops the search", false, "C", {{"LANG", "C"}, {"LANGUAGE", "de"}}, "en"},
      {"LANG=C without LANGUAGE", false, "C", {{"LANG", "C"}}, "en"},
      {"an empty variable counts as unset", false, "C", {{"LANG", ""}, {"LANGUAGE", "de"}}, "de"},
      {"first entry of LANGUAGE", false, "C", {{"LANGUAGE", "de_DE:en_US"}}, "de"},
      {"only the first entry of LANGUAGE counts", false, "C", {{"LANGUAGE", "en:de"}}, "en"},
      {"nothing decides", false, "C", {}, "en"},
      {"nothing at all", false, std::nullopt, {}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_env = &c.env;
    EXPECT_EQ(detect_language_from(c.windows_german, c.ctype_locale, fake_env), c.expected);
  }
  g_env = nullptr;
}

}  // namespace
}  // namespace kestrova::i18n
