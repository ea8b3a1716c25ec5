// Writes the application icon as PNG files of the hicolor theme's usual sizes, or as one
// Windows icon file (.ico) of several sizes, drawn with the tray's own drawing code: the
// 64 x 64 geometry scaled to four times the size, then each 4 x 4 block averaged into one
// pixel.
//
//   kestrova-icon-png OUTPUT_DIR NAME SIZE...   writes OUTPUT_DIR/SIZExSIZE/NAME.png
//   kestrova-icon-png --ico FILE SIZE...        writes FILE with one image of each size
//
// In the .ico each image up to 255 pixels is a 32-bit bitmap with its mask, which every
// reader of icons takes; the 256-pixel one is a PNG, as Windows stores it (a bitmap of that
// size would be 260 KB).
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

void put16le(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32le(std::string& out, std::uint32_t v) {
  put16le(out, v & 0xffff);
  put16le(out, v >> 16);
}

// The image as an icon's bitmap: the header (its height counts the colour rows and the mask
// rows), the BGRA rows from the bottom up, then the mask of transparent pixels, one bit a
// pixel, each row filled to four bytes.
std::string icon_bitmap(const tray::RgbaImage& image) {
  const auto w = static_cast<std::uint32_t>(image.width());
  const auto h = static_cast<std::uint32_t>(image.height());
  const std::uint32_t mask_row = (w + 31) / 32 * 4;
  std::string out;
  put32le(out, 40);  // BITMAPINFOHEADER
  put32le(out, w);
  put32le(out, 2 * h);
  put16le(out, 1);   // planes
  put16le(out, 32);  // bits per pixel
  put32le(out, 0);   // BI_RGB
  put32le(out, w * h * 4 + mask_row * h);
  for (int i = 0; i < 4; ++i) put32le(out, 0);  // resolution, palette
  for (int y = image.height() - 1; y >= 0; --y) {
    for (int x = 0; x < image.width(); ++x) {
      const tray::Rgba p = image.pixel(x, y);
      out += static_cast<char>(p.b);
      out += static_cast<char>(p.g);
      out += static_cast<char>(p.r);
      out += static_cast<char>(p.a);
    }
  }
  for (int y = image.height() - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(mask_row, 0);
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y).a < 128) row[x / 8] |= static_cast<std::uint8_t>(0x80U >> (x % 8));
    }
    out.append(row.begin(), row.end());
  }
  return out;
}

// A Windows icon file: the directory of the images, then the images.
std::string ico(const std::vector<int>& sizes) {
  std::vector<std::string> images;
  images.reserve(sizes.size());
  for (const int size : sizes) {
    images.push_back(size >= 256 ? png(icon_at(size)) : icon_bitmap(icon_at(size)));
  }
  std::string out;
  put16le(out, 0);
  put16le(out, 1);  // an icon, not a cursor
  put16le(out, static_cast<std::uint32_t>(sizes.size()));
  auto offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto edge = static_cast<std::uint32_t>(sizes[i] >= 256 ? 0 : sizes[i]);  // 0: 256
    out += static_cast<char>(edge);
    out += static_cast<char>(edge);
    out += '\0';  // no palette
    out += '\0';
    put16le(out, 1);   // planes
    put16le(out, 32);  // bits per pixel
    put32le(out, static_cast<std::uint32_t>(images[i].size()));
    put32le(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const std::string& image : images) out += image;
  return out;
}

int parse_size(const char* text, int largest) {
  const int size = std::atoi(text);  // NOLINT(cert-err34-c): 0 fails the range check
  if (size < 8 || size > largest) throw std::runtime_error(std::string("bad size ") + text);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: kestrova-icon-png OUTPUT_DIR NAME SIZE...\n"
                 "       kestrova-icon-png --ico FILE SIZE...\n";
    return 2;
  }
  try {
    if (std::string(argv[1]) == "--ico") {
      std::vector<int> sizes;
      for (int i = 3; i < argc; ++i) sizes.push_back(parse_size(argv[i], 256));
      std::ofstream out(argv[2], std::ios::binary);
      out << ico(sizes);
      if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
      return 0;
    }
    const std::filesystem::path dir = argv[1];
    for (int i = 3; i < argc; ++i) {
      const int size = parse_size(argv[i], 1024);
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
