// The tray icon: a 64 x 64 RGBA image of a radar ring with a needle and a dot whose colour
// tells the public status. Drawn here on a plain pixel buffer, so that every pixel can be
// checked without a GUI library; the tray facility only hands the buffer on.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrova/text/palette.hpp"

namespace kestrova::tray {

// The icon's colours, those of the pages (text/palette.hpp): the status in the needle and the
// dot, the face and the ring of the pages' panels and borders.
inline constexpr std::string_view COLOR_GREY = palette::GREY;
inline constexpr std::string_view COLOR_GREEN = palette::GREEN;
inline constexpr std::string_view COLOR_RED = palette::RED;
inline constexpr std::string_view COLOR_YELLOW = palette::YELLOW;
inline constexpr std::string_view COLOR_BACKGROUND = palette::PANEL;
inline constexpr std::string_view COLOR_RING = palette::BORDER;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Parses "#rrggbb" (opaque). Throws std::invalid_argument for another form.
Rgba parse_color(std::string_view hex);

// An RGBA canvas, rows from the top, 4 bytes a pixel (R, G, B, A).
class RgbaImage {
 public:
  RgbaImage(int width, int height, Rgba fill);
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  Rgba pixel(int x, int y) const;
  void set(int x, int y, Rgba color);

  // The outline, `line_width` pixels wide inward, of the ellipse inscribed in the box
  // (x0, y0)-(x1, y1), corners included.
  void ellipse_outline(int x0, int y0, int x1, int y1, int line_width, Rgba color);
  // The filled ellipse inscribed in the box (x0, y0)-(x1, y1).
  void filled_ellipse(int x0, int y0, int x1, int y1, Rgba color);
  // A straight line from (x0, y0) to (x1, y1), `line_width` pixels wide, flat ends.
  void line(int x0, int y0, int x1, int y1, int line_width, Rgba color);

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

// The tray icon with its needle and dot in `color` ("#rrggbb").
RgbaImage icon_image(std::string_view color = COLOR_GREY);

}  // namespace kestrova::tray
