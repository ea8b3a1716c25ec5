// The diagnostics package (a ZIP archive with a reduced summary of the installation and the
// ends of the event log and the report history) and the prepared error-report e-mail: the
// pure steps, and the two operations that write the package and open the e-mail.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/state/config.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/core/support/system_info.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// How much of the end of the event log and of the report history the package carries.
inline constexpr std::size_t DIAGNOSTICS_TAIL_BYTES = 500000;

// "diagnose-YYYYMMDD-HHMMSS.zip" for the given local time.
std::string diagnostics_file_name(const std::tm& local);

// The summary in the package: created_at, version, system, server, installation_id_suffix
// (the last eight characters of the ID) and location_mode, in this order. It never holds
// the client secret, a lease token or the location cell.
Json diagnostics_summary(const std::string& created_at, const SystemInformation& system,
                         const Config& config);

// `lines` (JSON lines) with every line that holds a secret member, at any depth, written
// anew without it, and every line left out that is no JSON value but may name one (a
// member's name in it, or an escape that could spell one); all other lines, broken ones
// included, stay as they are.
std::string without_secret_lines(std::string_view lines);

// The whole lines among the last `max_bytes` bytes of the file (all of it when it is not
// longer), as they are: a line that begins before them is left out. Throws
// std::system_error when the file cannot be read or is no regular file (platform::FileReader).
std::string read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

// The bytes of a new ZIP archive with `system.json`, then the tails of `log` and `history`
// where those files exist, without secret members; each entry deflated at the default level
// and stamped with `local_stamp` in the local time zone. `target` is where it will go, named
// in failures. Throws Error or std::system_error when the archive cannot be made or a file
// cannot be read.
std::string diagnostics_package(const std::filesystem::path& target, const std::string& summary,
                                const std::filesystem::path& log,
                                const std::filesystem::path& history, std::time_t local_stamp);

// The prepared error-report e-mail, English for "en" and German otherwise.
struct ErrorEmail {
  std::string subject;
  std::string body;  // lines joined by "\n", none after the last
};
ErrorEmail error_email(const std::string& language, const SystemInformation& system,
                       const std::filesystem::path& package);

// "mailto:ADDRESS?subject=...&body=..." with subject and body percent-encoded.
std::string mailto_address(const std::string& address, const ErrorEmail& email);

// Writes the diagnostics package of `store`'s configuration and the context's data directory
// at `target` (a path the user chose, in a folder that exists: see ChosenTarget in
// output_file.hpp), or under its default name diagnose-YYYYMMDD-HHMMSS.zip (local time of the
// context's clock) in the data directory, and returns its path. Failures of writing or
// reading pass on.
std::filesystem::path write_diagnostics(
    const ConfigStore& store, const Context& context,
    const std::optional<std::filesystem::path>& target = std::nullopt);

// Writes a fresh package under its default name, opens the prepared error-report e-mail (to
// the settings' support address, in the store's language) and the data directory through
// the context's launcher (whether they open is not examined), logs error_email_opened and
// returns the package's path.
std::filesystem::path send_error_email(const ConfigStore& store, const Context& context);

}  // namespace kestrova
