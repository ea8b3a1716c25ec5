// kestrova: links and their registration with the Linux desktop: the generic split of a
// URL, the desktop entry kestrova.desktop with its quoted Exec line, and the Client's
// handle_protocol_url and register_protocol_handler (defined in protocol_link.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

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

// The seven lines of kestrova.desktop for the program file `executable`.
std::string protocol_desktop_entry(const std::filesystem::path& executable);

// Whether `executable` is the installed tray launcher: its file name is kestrova-tray and
// it lies outside the build tree `build_tree`. A program run from the build tree is a
// development run and registers nothing.
bool is_installed_tray_launcher(const std::filesystem::path& executable,
                                const std::filesystem::path& build_tree);

// Writes `content` to `applications_dir`/kestrova.desktop (creating the folder and its
// parents) unless the file holds exactly that already. Returns whether it wrote. Throws
// std::system_error when the folder or file cannot be made, read or written, and Error when
// the present file is not UTF-8.
bool write_desktop_entry(const std::filesystem::path& applications_dir, const std::string& content);

}  // namespace kestrova
