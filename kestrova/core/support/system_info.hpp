// The system information record: ordered text values that describe the computer and the
// program, for the diagnostics package and the error-report e-mail.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

// Keys and values in their order; every value is valid UTF-8 and none is empty (an empty one
// reads "unknown").
using SystemInformation = std::vector<std::pair<std::string, std::string>>;

// application_version, operating_system, operating_system_release,
// operating_system_version, architecture, runtime_version; then linux_distribution on
// Linux, macos_version on macOS, windows_edition and windows_build on Windows. Never fails.
SystemInformation system_information();

// The places of the os-release file, in the order they are tried.
inline const std::vector<std::filesystem::path> OS_RELEASE_PATHS = {"/etc/os-release",
                                                                    "/usr/lib/os-release"};

// The variables of an os-release file: KEY=VALUE lines, values unquoted or in single or
// double quotes with backslash escapes, "#" comments; other lines are skipped. NAME and
// PRETTY_NAME are "Linux" unless the file sets them. Values are valid UTF-8: each byte that
// does not belong to a well-formed sequence becomes U+FFFD.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// The longest os-release file that is read: far more than any system's few lines.
inline constexpr std::size_t OS_RELEASE_MAX_BYTES = 1024 * 1024;

// The distribution's name from the first readable file of `candidates` (a regular file of at
// most OS_RELEASE_MAX_BYTES): PRETTY_NAME when not empty, else NAME and VERSION (each only
// when not empty) joined by a space, else "unknown"; "unknown" too when no file can be read.
std::string linux_distribution(
    const std::vector<std::filesystem::path>& candidates = OS_RELEASE_PATHS);

}  // namespace kestrova
