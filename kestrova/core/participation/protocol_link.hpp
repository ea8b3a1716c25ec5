// kestrova: links and their registration with the Linux desktop: the generic split of a
// URL, the desktop entry kestrova.desktop with its quoted Exec line, the handling of a link
// and the registration of the handler.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"

namespace kestrova {

// Opens the map for a link whose scheme is "kestrova" and whose authority is exactly "map"
// (both in any case) and returns its address; throws Error (protocol_invalid) for any other
// link, or open_map's failure.
std::string handle_protocol_url(ConfigStore& store, const Context& context, std::string_view url);

// On Linux, when the running program is the installed tray launcher: writes
// ~/.local/share/applications/kestrova.desktop when its content differs and runs
// `xdg-mime default kestrova.desktop x-scheme-handler/kestrova` (at most 10 seconds);
// logs protocol_registration_failed when xdg-mime cannot start or is killed, and instead
// of registering anything when the launcher's path is not UTF-8. Otherwise does nothing.
// Failures to make, read or write the entry pass on.
void register_protocol_handler(const Context& context);

// The parts of a URL by the generic syntax: scheme ":" ["//" authority] path ["?" query]
// ["#" fragment]. Absent parts are nullopt; an empty authority ("x://") is "".
struct UrlParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
UrlParts split_url(std::string_view url);

// `path` written between the double quotes of a desktop entry's Exec line: the characters
// " ` $ \ escaped for the Exec rules, then every backslash doubled for the string rules;
// "%" doubled; line feed, tab and carriage return as \n, \t, \r.
std::string desktop_exec_quote(std::string_view path);

// `text` as a string value of a desktop entry: backslash, line feed, tab and carriage return
// as \\, \n, \t, \r.
std::string desktop_string(std::string_view text);

// The seven lines of kestrova.desktop for the program file `executable`.
std::string protocol_desktop_entry(const std::filesystem::path& executable);

// Whether `executable` is the installed tray launcher: its file name is kestrova-tray and
// it lies outside the build tree `build_tree`. A program run from the build tree is a
// development run and registers nothing.
bool is_installed_tray_launcher(const std::filesystem::path& executable,
                                const std::filesystem::path& build_tree);

// The longest kestrova.desktop that is read to compare it: far more than the few lines and
// the program's path of the entry written.
inline constexpr std::size_t DESKTOP_ENTRY_MAX_BYTES = 1024 * 1024;

// Writes `content` to `applications_dir`/kestrova.desktop (creating the folder and its
// parents) unless the file holds exactly that already. Returns whether it wrote. Throws
// std::system_error when the folder or file cannot be made, read or written (also when the
// present file is no regular file or is longer than DESKTOP_ENTRY_MAX_BYTES: it is left as
// it is), and Error when the present file is not UTF-8.
bool write_desktop_entry(const std::filesystem::path& applications_dir, const std::string& content);

}  // namespace kestrova
