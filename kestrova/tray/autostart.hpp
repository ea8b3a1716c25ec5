// The user's autostart entry on Linux. Nothing starts the tray at login until the user has
// started it once: that first start of the installed tray launcher writes
// $XDG_CONFIG_HOME/autostart/<application id>.desktop, which launches this launcher again
// with every desktop session. An entry of that name that is there already is the user's
// (also one switched off with Hidden=true) and is never touched. The offer is made once: a
// mark in the data folder keeps later starts from writing the entry again after the user
// removed it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrova/core/client.hpp"
#include "kestrova/core/state/context.hpp"

namespace kestrova::tray {

// The mark in the data folder that the entry has been offered.
inline constexpr const char* AUTOSTART_OFFERED_FILE = "autostart-offered";

// The entry's file name: the application id and ".desktop".
std::string autostart_file_name();

// The folder of the user's autostart entries: `xdg_config_home`/autostart when it is an
// absolute path, else `home`/.config/autostart.
std::filesystem::path autostart_folder(const std::optional<std::string>& xdg_config_home,
                                       const std::filesystem::path& home);

// The entry that starts the program file `executable` with the desktop session: its Exec
// line names it quoted by the Exec rules, its TryExec line as a string value, so that the
// desktop passes over the entry once the program is gone.
std::string autostart_entry(const std::filesystem::path& executable);

// Writes `content` as `folder`/`name`, creating the folder and its parents with the modes
// the umask leaves, unless something of that name exists: a file, a folder or a symbolic
// link (also one that leads nowhere) stays as it is. The file is written beside it and
// renamed into place only while the name is free. Links among the folders are followed, the
// autostart folder's own included: a ~/.config kept in a repository of dotfiles is the
// user's choice of where it lives. Returns whether it wrote. Throws std::system_error.
bool write_autostart_entry(const std::filesystem::path& folder, const std::string& name,
                           const std::string& content);

// What offer_autostart did.
enum class AutostartOffer {
  offered_before,  // the mark was there: nothing looked at
  written,         // the entry was written, the mark set
  kept,            // the user's own entry was there and stays; the mark set
  failed,          // the entry could not be written (logged); tried again at the next start
};

// The offer, for the program file `executable` and the autostart folder `folder`: unless the
// data folder holds the mark, writes the entry (write_autostart_entry) and sets the mark.
// Logs autostart_entry_written with the entry's path, or autostart_entry_failed with the
// reason. Never throws: the tray starts whatever happens here.
AutostartOffer offer_autostart(const Context& context, const std::filesystem::path& executable,
                               const std::filesystem::path& folder);

// The offer at a start of the installed tray launcher on Linux (the running program, the
// user's folder); on other systems and for a development run (see
// is_installed_tray_launcher) nothing happens. Never throws.
void offer_autostart(const Client& client);

// The registration of the launcher as the handler of kestrova: links at its start
// (Client::register_protocol_handler). A failure (an entry that cannot be written: a
// read-only folder, a folder in its place) leaves the links unregistered, not the tray
// unstarted: it is logged as protocol_registration_failed with its reason, and the next
// start tries again. Throws only Interrupted.
void register_link_handler(Client& client);

}  // namespace kestrova::tray
