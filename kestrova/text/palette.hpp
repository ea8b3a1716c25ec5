// The colours of the dark theme, each written once: the pages' CSS, their charts and the tray
// icon all take them from here, so that a page and the icon beside it agree.
#pragma once

#include <string_view>

namespace kestrova::palette {

inline constexpr std::string_view PAGE = "#07101e";    // a page's background
inline constexpr std::string_view PANEL = "#10233e";   // tables, sections; the icon's face
inline constexpr std::string_view HEAD = "#173250";    // table headings
inline constexpr std::string_view CODE = "#06101d";    // code in running text
inline constexpr std::string_view BORDER = "#2c557d";  // borders, grid lines; the icon's ring
inline constexpr std::string_view TEXT = "#edf4fb";    // text, axes
inline constexpr std::string_view LINK = "#8bc9ff";    // links, labels, the latency line
inline constexpr std::string_view GREEN = "#56d28b";   // reachable
inline constexpr std::string_view RED = "#ef5b5b";     // not reachable
inline constexpr std::string_view YELLOW = "#f4c95d";  // a regional disagreement
inline constexpr std::string_view GREY = "#8a96a8";    // nothing known

}  // namespace kestrova::palette
