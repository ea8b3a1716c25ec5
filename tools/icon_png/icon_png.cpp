// Writes the application icon as PNG files of the hicolor theme's usual sizes, drawn with the
// tray's own drawing code: the 64 x 64 geometry scaled to four times the size, then each
// 4 x 4 block averaged into one pixel.
//
//   kestrova-icon-png OUTPUT_DIR NAME SIZE...   writes OUTPUT_DIR/SIZExSIZE/NAME.png
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/tray/icon.hpp"

namespace tray = kestrova::tray;

namespace {

constexpr int SUPERSAMPLE = 4;

// The tray icon's drawing at `size` pixels; at 64 the canvas is the tray icon itself, drawn
// four times larger.
tray::RgbaImage icon_at(int size) {
  const int canvas = size * SUPERSAMPLE;
  const double s = canvas / 64.0;
  auto edge = [s](double v) { return static_cast<int>(std::lround(v * s)); };
  // A pixel's centre at 64 pixels, as the index of the pixel that holds it on the canvas.
  auto centre = [s](double v) { return static_cast<int>(std::floor((v + 0.5) * s)); };
  const tray::Rgba needle = tray::parse_color(tray::COLOR_GREY);
  tray::RgbaImage big(canvas, canvas, tray::parse_color(tray::COLOR_BACKGROUND));
  big.ellipse_outline(edge(8), edge(8), edge(57) - 1, edge(57) - 1, std::max(1, edge(4)),
                      tray::parse_color(tray::COLOR_RING));
  big.line(centre(32), centre(32), centre(53), centre(19), std::max(1, edge(5)), needle);
  big.filled_ellipse(edge(48), edge(14), edge(59) - 1, edge(25) - 1, needle);

  tray::RgbaImage small(size, size, tray::Rgba{});
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::array<int, 4> sum{};
      for (int dy = 0; dy < SUPERSAMPLE; ++dy) {
        for (int dx = 0; dx < SUPERSAMPLE; ++dx) {
          const tray::Rgba p = big.pixel(x * SUPERSAMPLE + dx, y * SUPERSAMPLE + dy);
          sum[0] += p.r;
          sum[1] += p.g;
          sum[2] += p.b;
          sum[3] += p.a;
        }
      }
      constexpr int n = SUPERSAMPLE * SUPERSAMPLE;
      auto avg = [&](int v) { return static_cast<std::uint8_t>((v + n / 2) / n); };
      small.set(x, y, tray::Rgba{avg(sum[0]), avg(sum[1]), avg(sum[2]), avg(sum[3])});
    }
  }
  return small;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

std::string png(const tray::RgbaImage& image) {
  const auto w = static_cast<std::size_t>(image.width());
  std::string raw;
  for (int y = 0; y < image.height(); ++y) {
    raw += '\0';  // filter type: none
    raw.append(reinterpret_cast<const char*>(image.bytes().data()) + y * w * 4, w * 4);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<Bytef> packed(packed_size);
  if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compression failed");
  }
  std::string header;
  put32(header, static_cast<std::uint32_t>(image.width()));
  put32(header, static_cast<std::uint32_t>(image.height()));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packed_size));
  chunk(out, "IEND", "");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: kestrova-icon-png OUTPUT_DIR NAME SIZE...\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    for (int i = 3; i < argc; ++i) {
      const int size = std::atoi(argv[i]);  // NOLINT(cert-err34-c): 0 fails the range check
      if (size < 8 || size > 1024) throw std::runtime_error(std::string("bad size ") + argv[i]);
      const std::string name = std::to_string(size) + "x" + std::to_string(size);
      std::filesystem::create_directories(dir / name);
      std::ofstream out(dir / name / (std::string(argv[2]) + ".png"), std::ios::binary);
      out << png(icon_at(size));
      if (!out.flush()) throw std::runtime_error("cannot write " + (dir / name).string());
    }
  } catch (const std::exception& e) {
    std::cerr << "kestrova-icon-png: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
