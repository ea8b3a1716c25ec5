#include "kestrova/tray/autostart.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/protocol_link.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova::tray {
namespace {

// An event log that cannot be written must not stop the tray's start.
void log_quietly(const Context& context, std::string_view event, const Json& fields) {
  try {
    log_event(context, event, fields);
  } catch (const std::exception&) {
  }
}

// What a failure says, as text that a JSON line can hold.
std::string reason(const std::exception& e) { return first_characters(e.what(), 500); }

}  // namespace

std::string autostart_file_name() { return std::string(build::APP_ID) + ".desktop"; }

std::filesystem::path autostart_folder(const std::optional<std::string>& xdg_config_home,
                                       const std::filesystem::path& home) {
  // The base directory rules: a relative path there is invalid and ignored.
  if (xdg_config_home && !xdg_config_home->empty() &&
      std::filesystem::path(*xdg_config_home).is_absolute()) {
    return std::filesystem::path(*xdg_config_home) / "autostart";
  }
  return home / ".config" / "autostart";
}

std::string autostart_entry(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrova\n"
         "Comment=Take part in watching whether the Minor Planet Center's NEOCP list is "
         "reachable\n"
         "Comment[de]=Am Erreichbarkeitstest der NEOCP-Liste des Minor Planet Center "
         "teilnehmen\n"
         "Icon=" +
         std::string(build::APP_ID) +
         "\n"
         "Exec=\"" +
         desktop_exec_quote(path) +
         "\"\n"
         "TryExec=" +
         desktop_string(path) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool write_autostart_entry(const std::filesystem::path& folder, const std::string& name,
                           const std::string& content) {
  const std::filesystem::path entry = folder / name;
  std::error_code ec;
  // Looked at first so that a present entry costs nothing; the rename below decides.
  if (std::filesystem::symlink_status(entry, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    return false;
  }
  std::filesystem::create_directories(folder);
  platform::ReplacementFile file(entry, false);
  file.write(content);
  return file.commit_if_absent();
}

AutostartOffer offer_autostart(const Context& context, const std::filesystem::path& executable,
                               const std::filesystem::path& folder) {
  const std::filesystem::path mark = context.paths().root / AUTOSTART_OFFERED_FILE;
  std::error_code ec;
  if (std::filesystem::symlink_status(mark, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    return AutostartOffer::offered_before;
  }
  bool wrote = false;
  try {
    // An entry is UTF-8 text; a path that is not cannot be written into it.
    if (!decode_utf8(executable.string())) {
      throw std::runtime_error("the path of the program is not UTF-8 text");
    }
    wrote = write_autostart_entry(folder, autostart_file_name(), autostart_entry(executable));
  } catch (const std::exception& e) {
    log_quietly(context, "autostart_entry_failed", Json{{"detail", reason(e)}});
    return AutostartOffer::failed;
  }
  if (wrote) {
    log_quietly(context, "autostart_entry_written",
                Json{{"path", first_characters((folder / autostart_file_name()).string(), 500)}});
  }
  try {
    platform::ReplacementFile marked(mark, true);
    marked.commit();
  } catch (const std::exception&) {
    // Without the mark the next start looks again, and finds the entry that is there now.
  }
  return wrote ? AutostartOffer::written : AutostartOffer::kept;
}

void offer_autostart(const Client& client) {
  if (platform::system_family() != platform::SystemFamily::linux_kernel) return;
  std::filesystem::path executable;
  std::filesystem::path folder;
  try {
    executable = platform::executable_path();
    if (!is_installed_tray_launcher(executable, build::BUILD_TREE)) return;
    folder = autostart_folder(platform::env("XDG_CONFIG_HOME"), platform::home_dir());
  } catch (const std::exception& e) {
    log_quietly(client.context(), "autostart_entry_failed", Json{{"detail", reason(e)}});
    return;
  }
  offer_autostart(client.context(), executable, folder);
}

void register_link_handler(Client& client) {
  try {
    client.register_protocol_handler();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    log_quietly(client.context(), "protocol_registration_failed",
                Json{{"platform", "linux"}, {"detail", reason(e)}});
  }
}

}  // namespace kestrova::tray
