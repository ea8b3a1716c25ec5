// What the programs read of the system: an os-release file (parse_os_release and
// linux_distribution, then the diagnostics summary, which must read back from its JSON text
// as it was, and the error-report e-mail that carry the distribution's name) and the
// language chosen from the locale and the environment.
//
// The input is cut at NUL: the os-release file; then the process's LC_CTYPE locale name
// (an empty part: none); then the values of LC_ALL, LC_CTYPE, LANG and LANGUAGE in this
// order (a missing part: the variable is not set).
#include <array>

#include "kestrova/core/support/diagnostics.hpp"
#include "kestrova/core/support/system_info.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/utf8.hpp"
#include "support.hpp"

using namespace kestrova;

namespace {

constexpr std::array<const char*, 4> kVariables{"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"};

// The environment the language is chosen from: the variables' values of this input.
std::array<std::optional<std::string>, kVariables.size()> environment;

std::optional<std::string> lookup(const std::string& name) {
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    if (name == kVariables[i]) return environment[i];
  }
  fuzz::require(false, "the language is chosen from another variable");
  return std::nullopt;
}

bool is_name(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> parts = fuzz::split_at_nul(fuzz::as_text(data, size));

  const auto values = parse_os_release(parts[0]);
  fuzz::require(values.contains("NAME") && values.contains("PRETTY_NAME"),
                "os-release is read without the standard's defaults");
  for (const auto& [key, value] : values) {
    fuzz::require(is_name(key), "os-release gives a variable that is no name");
    fuzz::require(check_utf8(value) == Utf8Check::valid,
                  "os-release gives a value that is no UTF-8");
  }
  const std::filesystem::path file = fuzz::scratch() / "os-release";
  const std::filesystem::path missing = fuzz::scratch() / "no-os-release";
  fuzz::write_bytes(file, parts[0]);
  const std::string distribution = linux_distribution({file});
  fuzz::require(!distribution.empty(), "the distribution has an empty name");
  fuzz::require(linux_distribution({missing, file}) == distribution,
                "a missing first file changes the distribution");

  SystemInformation system = system_information();
  system.emplace_back("linux_distribution", distribution);
  const Json summary = diagnostics_summary("2024-05-01T12:00:00Z", system, fuzz::client().config());
  fuzz::require(parse_bounded_json_or_discarded(to_config_json(summary)) == summary,
                "system.json does not read back as the record");
  for (const char* language : {"de", "en"}) {
    mailto_address("support@example.org", error_email(language, system, file));
  }

  const std::optional<std::string> locale =
      parts.size() > 1 && !parts[1].empty() ? std::optional(parts[1]) : std::nullopt;
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    environment[i] = i + 2 < parts.size() ? std::optional(parts[i + 2]) : std::nullopt;
  }
  const std::string language = i18n::detect_language_from(false, locale, &lookup);
  fuzz::require(language == "de" || language == "en", "a language other than de or en");
  fuzz::require(i18n::detect_language_from(true, locale, &lookup) == "de",
                "a German Windows does not choose German");
  return 0;
}
