// The check that the Qt facility makes before Qt starts its platform plugin: which platforms
// Qt would try for an environment, and that a start is refused only when none of them can
// reach its display.
#include "kestrova/tray/qt/display_check.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kestrova::tray {
namespace {

// Feeds a table of environments to unusable_display, with probes that answer as the row says and
// note that they were called. Each row fixes the message and the order of the probes, so a
// needless probe fails as surely as a wrong verdict. A non-empty QT_QPA_PLATFORM decides alone
// which platforms count; otherwise the default platform and the session variables do. The search
// ends at the first platform that can start, and one without a probe counts as able to.
TEST(DisplayCheckTest, RefusedOnlyWhenNoPlatformQtWouldTryCanStart) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // This and the next field are what the probes answer, whatever the row's environment says.
    bool x11_up;
    bool wayland_up;
    // Empty when the start may go on; otherwise the full message, with the reasons in the order of
    // the probes.
    std::optional<std::string> failure;
    std::vector<std::string> probed;  // in the order the probes ran
    // Stands last with a default, so that only the macOS rows have to name another platform.
    std::string default_platform = "xcb";
  };
  // Fixed answers of the probes, which is why ":77" also appears in rows that set no DISPLAY.
  const std::string x11_down = "the X display \":77\" cannot be opened";
  const std::string wayland_down = "no Wayland compositor answers at /run/wayland-0";
  // "wayland-egl;wayland;xcb;xcb" names four platforms but gives two probes and two reasons. With
  // "xcb;offscreen" the X11 probe fails, and offscreen still allows the start. With "wayland"
  // chosen, a working X11 display does not help, as the choice leaves it out. Under "cocoa",
  // DISPLAY matters only once xcb is chosen.
  const Case cases[] = {
      {"X11 display that cannot be opened",
       {{"DISPLAY", ":77"}},
       false,
       true,
       "No desktop is available (" + x11_down + ").",
       {"x11"}},
      {"X11 display that answers", {{"DISPLAY", ":0"}}, true, true, std::nullopt, {"x11"}},
      {"xcb chosen, X11 down",
       {{"QT_QPA_PLATFORM", "xcb"}},
       false,
       true,
       "No desktop is available (" + x11_down + ").",
       {"x11"}},
      {"xcb with arguments",
       {{"QT_QPA_PLATFORM", "xcb:nograb"}},
       false,
       true,
       "No desktop is available (" + x11_down + ").",
       {"x11"}},
      {"Wayland session without a compositor, no X11",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}},
       false,
       false,
       "No desktop is available (" + wayland_down + "; " + x11_down + ").",
       {"wayland", "x11"}},
      {"Wayland session type alone",
       {{"XDG_SESSION_TYPE", "wayland"}},
       false,
       false,
       "No desktop is available (" + wayland_down + "; " + x11_down + ").",
       {"wayland", "x11"}},
      {"Wayland down, X11 up",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       true,
       false,
       std::nullopt,
       {"wayland", "x11"}},
      {"Wayland up", {{"WAYLAND_DISPLAY", "wayland-0"}}, false, true, std::nullopt, {"wayland"}},
      {"an X11 session type is no Wayland",
       {{"XDG_SESSION_TYPE", "x11"}},
       false,
       true,
       "No desktop is available (" + x11_down + ").",
       {"x11"}},
      {"wayland chosen, no compositor",
       {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}},
       true,
       false,
       "No desktop is available (" + wayland_down + ").",
       {"wayland"}},
      {"one probe for each kind",
       {{"QT_QPA_PLATFORM", "wayland-egl;wayland;xcb;xcb"}},
       false,
       false,
       "No desktop is available (" + wayland_down + "; " + x11_down + ").",
       {"wayland", "x11"}},
      {"a fallback that needs no display",
       {{"QT_QPA_PLATFORM", "xcb;offscreen"}},
       false,
       false,
       std::nullopt,
       {"x11"}},
      {"a platform that is not probed",
       {{"QT_QPA_PLATFORM", "vnc"}},
       false,
       false,
       std::nullopt,
       {}},
      {"an empty choice counts as none",
       {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":77"}},
       false,
       true,
       "No desktop is available (" + x11_down + ").",
       {"x11"}},
      {"macOS: an X server named beside the native platform",
       {{"DISPLAY", ":77"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       false,
       false,
       std::nullopt,
       {},
       "cocoa"},
      {"macOS: X11 chosen",
       {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":77"}},
       false,
       false,
       "No desktop is available (" + x11_down + ").",
       {"x11"},
       "cocoa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the calls of one row do not appear in the next.
    std::vector<std::string> probed;
    // A probe returns nothing when the display answers and the reason when it does not. Both have
    // the same type and are told apart by position, X11 first, so exchanging them would still
    // compile.
    const DisplayProbes probes{[&]() -> std::optional<std::string> {
                                 probed.emplace_back("x11");
                                 return c.x11_up ? std::nullopt : std::optional(x11_down);
                               },
                               [&]() -> std::optional<std::string> {
                                 probed.emplace_back("wayland");
                                 return c.wayland_up ? std::nullopt : std::optional(wayland_down);
                               }};
    // A variable that is not set gives nullopt, and one set to nothing gives an empty string. The
    // row with the empty choice depends on that difference being passed on.
    const EnvironmentLookup env = [&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(unusable_display(env, c.default_platform, probes), c.failure);
    // Also shows where the search ended: in the "Wayland up" row X11 is down, but it must not even
    // be asked.
    EXPECT_EQ(probed, c.probed);
  }
}

}  // namespace
}  // namespace kestrova::tray
