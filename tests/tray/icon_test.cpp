// The tray icon drawn pixel by pixel, and the tooltip and count rules of the tray lines.
#include "kestrova/tray/icon.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/text/utf8.hpp"
#include "kestrova/tray/tray_app.hpp"

namespace kestrova::tray {
namespace {

TEST(IconImage, DrawsRingNeedleAndDotOverTheBackground) {
  const Rgba background = parse_color("#10233e");
  const Rgba ring = parse_color("#2c557d");
  for (const std::string_view color : {COLOR_GREY, COLOR_GREEN, COLOR_RED, COLOR_YELLOW}) {
    SCOPED_TRACE(std::string(color));
    const RgbaImage image = icon_image(color);
    const Rgba needle = parse_color(color);
    ASSERT_EQ(image.width(), 64);
    ASSERT_EQ(image.height(), 64);
    ASSERT_EQ(image.bytes().size(), 64u * 64u * 4u);
    EXPECT_EQ(image.pixel(0, 0), background);
    EXPECT_EQ(image.pixel(63, 63), background);
    EXPECT_EQ(image.pixel(0, 0).a, 255);
    // The ring: 4 pixels wide, inward from the box's edges.
    for (int y = 8; y < 12; ++y) EXPECT_EQ(image.pixel(32, y), ring) << y;
    EXPECT_EQ(image.pixel(32, 12), background);
    EXPECT_EQ(image.pixel(32, 7), background);
    EXPECT_EQ(image.pixel(8, 32), ring);
    EXPECT_EQ(image.pixel(56, 32), ring);
    EXPECT_EQ(image.pixel(32, 56), ring);
    EXPECT_EQ(image.pixel(20, 44), background);  // inside the ring, away from the needle
    // The needle from the centre to the dot, 5 pixels across, with flat ends.
    EXPECT_EQ(image.pixel(32, 32), needle);
    EXPECT_EQ(image.pixel(42, 26), needle);
    EXPECT_EQ(image.pixel(43, 27), needle);      // 1.5 pixels beside the middle of the line
    EXPECT_EQ(image.pixel(43, 29), background);  // 3.2 pixels beside it
    EXPECT_EQ(image.pixel(32, 34), background);  // behind the start
    EXPECT_EQ(image.pixel(30, 33), background);
    // The dot over the ring, in the box (48, 14)-(58, 24).
    EXPECT_EQ(image.pixel(53, 19), needle);
    EXPECT_EQ(image.pixel(57, 19), needle);
    EXPECT_EQ(image.pixel(48, 14), ring);        // the box's corner: outside the dot
    EXPECT_EQ(image.pixel(58, 24), background);  // likewise, and outside the ring
    EXPECT_EQ(image.pixel(59, 19), background);
  }
}

TEST(IconImage, GreyIsTheDefaultAndOtherColourFormsAreRejected) {
  EXPECT_EQ(icon_image().bytes(), icon_image(COLOR_GREY).bytes());
  EXPECT_EQ(parse_color("#8A96a8"), (Rgba{0x8a, 0x96, 0xa8, 255}));
  for (const char* bad : {"8a96a8", "#8a96a", "#8a96a8f", "#8g96a8", ""}) {
    EXPECT_THROW(parse_color(bad), std::invalid_argument) << bad;
  }
}

TEST(TrayTooltip, KeepsUpTo127CharactersAndCutsLongerOnes) {
  const std::string p63(63, 'p');
  // 63 + line feed + 63 = 127 characters: shown whole.
  EXPECT_EQ(tray_tooltip(std::string(63, 's'), p63), p63 + "\n" + std::string(63, 's'));
  // 128: the first 126 and "…".
  const std::string cut = tray_tooltip(std::string(64, 's'), p63);
  EXPECT_EQ(cut, p63 + "\n" + std::string(62, 's') + "\u2026");
  EXPECT_EQ(character_count(cut), 127u);
  // Characters, not bytes: 127 umlauts are still 127 characters.
  std::string umlauts;
  for (int i = 0; i < 125; ++i) umlauts += "\u00e4";
  EXPECT_EQ(tray_tooltip("\u00e4", umlauts), umlauts + "\n\u00e4");
}

TEST(TrayTooltip, TrimsTheEndsAndTheWhiteSpaceBeforeTheEllipsis) {
  EXPECT_EQ(tray_tooltip("  status \n", "\t participation "), "participation \n  status");
  EXPECT_EQ(tray_tooltip("", ""), "");
  EXPECT_EQ(tray_tooltip("status", ""), "status");
  // The cut at 126 falls right after the line feed: it goes, then "…".
  const std::string p125(125, 'p');
  EXPECT_EQ(tray_tooltip(std::string(10, 's'), p125), p125 + "\u2026");
  // The cut ends in blanks: they go too.
  const std::string words = std::string(120, 'w') + "        tail";
  EXPECT_EQ(tray_tooltip("status", words), std::string(120, 'w') + "\u2026");
}

}  // namespace
}  // namespace kestrova::tray
