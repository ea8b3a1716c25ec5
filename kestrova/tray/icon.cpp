#include "kestrova/tray/icon.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kestrova/text/ascii.hpp"

namespace kestrova::tray {
namespace {

// A digit of a colour in "#rrggbb".
int colour_digit(char c) {
  const int value = hex_digit_value(c);
  if (value < 0) throw std::invalid_argument("not a colour: bad digit");
  return value;
}

// Whether the pixel centre (px + 0.5, py + 0.5) lies inside the ellipse with centre (cx, cy)
// and radii rx, ry.
bool inside(double px, double py, double cx, double cy, double rx, double ry) {
  if (rx <= 0 || ry <= 0) return false;
  const double dx = (px + 0.5 - cx) / rx;
  const double dy = (py + 0.5 - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

}  // namespace

Rgba parse_color(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#')
    throw std::invalid_argument("not a colour: " + std::string(hex));
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(colour_digit(hex[i]) * 16 + colour_digit(hex[i + 1]));
  };
  return Rgba{byte(1), byte(3), byte(5), 255};
}

RgbaImage::RgbaImage(int width, int height, Rgba fill)
    : width_(width), height_(height), bytes_(static_cast<std::size_t>(width * height) * 4) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) set(x, y, fill);
  }
}

Rgba RgbaImage::pixel(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 4;
  return Rgba{bytes_[i], bytes_[i + 1], bytes_[i + 2], bytes_[i + 3]};
}

void RgbaImage::set(int x, int y, Rgba color) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 4;
  bytes_[i] = color.r;
  bytes_[i + 1] = color.g;
  bytes_[i + 2] = color.b;
  bytes_[i + 3] = color.a;
}

// The box's corners are pixels of the box, so the ellipse spans x0 .. x1 + 1 in pixel edges.
void RgbaImage::ellipse_outline(int x0, int y0, int x1, int y1, int line_width, Rgba color) {
  const double cx = (x0 + x1 + 1) / 2.0, cy = (y0 + y1 + 1) / 2.0;
  const double rx = (x1 - x0 + 1) / 2.0, ry = (y1 - y0 + 1) / 2.0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (inside(x, y, cx, cy, rx, ry) && !inside(x, y, cx, cy, rx - line_width, ry - line_width)) {
        set(x, y, color);
      }
    }
  }
}

void RgbaImage::filled_ellipse(int x0, int y0, int x1, int y1, Rgba color) {
  const double cx = (x0 + x1 + 1) / 2.0, cy = (y0 + y1 + 1) / 2.0;
  const double rx = (x1 - x0 + 1) / 2.0, ry = (y1 - y0 + 1) / 2.0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (inside(x, y, cx, cy, rx, ry)) set(x, y, color);
    }
  }
}

// Every pixel whose centre lies within line_width / 2 of the segment between the centres of
// the two end pixels, measured across the line, and between its two ends along it.
void RgbaImage::line(int x0, int y0, int x1, int y1, int line_width, Rgba color) {
  const double ax = x0 + 0.5, ay = y0 + 0.5, bx = x1 + 0.5, by = y1 + 0.5;
  const double dx = bx - ax, dy = by - ay;
  const double length = std::hypot(dx, dy);
  const double half = line_width / 2.0;
  const int margin = line_width;
  for (int y = std::min(y0, y1) - margin; y <= std::max(y0, y1) + margin; ++y) {
    for (int x = std::min(x0, x1) - margin; x <= std::max(x0, x1) + margin; ++x) {
      const double px = x + 0.5 - ax, py = y + 0.5 - ay;
      if (length == 0) {
        if (std::hypot(px, py) <= half) set(x, y, color);
        continue;
      }
      const double along = (px * dx + py * dy) / length;
      const double across = std::abs(px * dy - py * dx) / length;
      if (along >= 0 && along <= length && across <= half) set(x, y, color);
    }
  }
}

RgbaImage icon_image(std::string_view color) {
  const Rgba needle = parse_color(color);
  RgbaImage image(64, 64, parse_color(COLOR_BACKGROUND));
  image.ellipse_outline(8, 8, 56, 56, 4, parse_color(COLOR_RING));
  image.line(32, 32, 53, 19, 5, needle);
  image.filled_ellipse(48, 14, 58, 24, needle);
  return image;
}

}  // namespace kestrova::tray
