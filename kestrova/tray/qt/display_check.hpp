// Whether a display that Qt can use is there, decided before the QApplication is made: Qt
// ends the process (abort) when no platform plugin it tries can start, for example when
// DISPLAY names an X server that is not running. Free of Qt, so that the rule is tested
// without a desktop; the Qt facility supplies the environment and the probes.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::tray {

// The value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Each tries to reach a display and returns why it cannot be used, or nothing when it can.
struct DisplayProbes {
  std::function<std::optional<std::string>()> x11;      // the X server that DISPLAY names
  std::function<std::optional<std::string>()> wayland;  // the Wayland compositor's socket
};

// The platform plugins that Qt tries in turn: the names in QT_QPA_PLATFORM (";" between
// them, ":" before a plugin's arguments) when it is set; otherwise `default_platform`, the
// one Qt uses when nothing chooses another ("xcb" on Linux and the other Unix desktops,
// "cocoa" on macOS). Before "xcb" comes "wayland" when the session looks like Wayland
// (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland"). Qt releases differ in when they try
// Wayland first; this lists every platform that one of them may try, so that a display is
// never refused that Qt could have used.
inline std::vector<std::string> platform_candidates(const EnvironmentLookup& env,
                                                    const std::string& default_platform) {
  std::vector<std::string> names;
  const std::string chosen = env("QT_QPA_PLATFORM").value_or("");
  if (!chosen.empty()) {
    std::string_view rest = chosen;
    while (!rest.empty()) {
      const std::string_view item = rest.substr(0, rest.find(';'));
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
      const std::string_view name = item.substr(0, item.find(':'));
      if (!name.empty()) names.emplace_back(name);
    }
    return names;
  }
  if (default_platform != "xcb") return {default_platform};
  if (env("WAYLAND_DISPLAY") || env("XDG_SESSION_TYPE").value_or("") == "wayland") {
    names.emplace_back("wayland");
  }
  names.emplace_back("xcb");
  return names;
}

// The failure "No desktop is available (REASONS)." when none of the platforms that Qt would
// try can start, each reason given once; nothing when one of them can. Only X11 ("xcb") and
// Wayland ("wayland", "wayland-egl", ...) are probed, each at most once; any other platform
// (offscreen, vnc, ...) counts as usable, and Qt decides.
inline std::optional<std::string> unusable_display(const EnvironmentLookup& env,
                                                   const std::string& default_platform,
                                                   const DisplayProbes& probes) {
  std::set<std::string> probed;
  std::vector<std::string> reasons;
  for (const std::string& name : platform_candidates(env, default_platform)) {
    std::string kind;
    if (name == "xcb") {
      kind = "x11";
    } else if (name.starts_with("wayland")) {
      kind = "wayland";
    } else {
      return std::nullopt;
    }
    if (!probed.insert(kind).second) continue;  // failed before, its reason is listed
    const std::optional<std::string> reason = kind == "x11" ? probes.x11() : probes.wayland();
    if (!reason) return std::nullopt;
    reasons.push_back(*reason);
  }
  if (reasons.empty()) return std::nullopt;
  std::string text = "No desktop is available (";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) text += "; ";
    text += reasons[i];
  }
  return text + ").";
}

}  // namespace kestrova::tray
