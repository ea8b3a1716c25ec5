// The local guide page and the about page, built from the configuration in German or
// English, and the operations that write them into the data directory and open them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"

namespace kestrova {

// The participation values the guide's first section reports.
struct AccessState {
  std::int64_t messages_10d = 0;
  bool eligible = false;
  bool viewer_allowed = false;
};

// The sentence on the current participation state ("en" English, anything else German);
// the count is held to 0 to 10 and the minutes are the missing messages.
std::string access_sentence(std::string_view language, const AccessState& state);

// `server` without its trailing "/" followed by "/help.html" ("en") or "/hilfe.html".
std::string online_help_address(std::string_view server, std::string_view language);

// `server` without its trailing "/" followed by one "/".
std::string site_root_address(std::string_view server);

// The guide page; `line_end` separates its lines.
std::string guide_page(std::string_view language, const AccessState& state, std::string_view server,
                       std::string_view line_end);

// What the about page names besides the program.
struct AboutFacts {
  std::string version;
  std::string maker_name;
  std::string support_email;
  std::string server;
};

// The about page; `line_end` separates its lines.
std::string about_page(std::string_view language, const AboutFacts& facts,
                       std::string_view line_end);

// The file names of the two pages in the data directory.
std::string guide_file_name(std::string_view language);
std::string about_file_name(std::string_view language);

// The address of the online guide on the coordination server of `store`'s configuration, in
// its language.
std::string online_help_url(const ConfigStore& store);

// Write the page of the configuration's language into the context's data directory, hand
// its file: URL to the context's launcher (whose failure is ignored) and return the page's
// path.
std::filesystem::path open_help(const ConfigStore& store, const Context& context);
std::filesystem::path open_about(const ConfigStore& store, const Context& context);

}  // namespace kestrova
