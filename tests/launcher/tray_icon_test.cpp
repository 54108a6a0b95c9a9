#include "launcher/tray_icon.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>

namespace tellvane::launcher {
namespace {

std::array<std::uint8_t, 4> pixel(const desktop::RgbaImage& image, int x, int y) {
  const auto at = static_cast<std::size_t>((y * image.width + x) * 4);
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

TEST(TrayIcon, DrawnPlaySignIsWhiteTriangleOnBrandBlue) {
  const auto image = play_sign();
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 64);
  ASSERT_EQ(image.pixels.size(), 64u * 64u * 4u);
  const std::array<std::uint8_t, 4> blue{91, 108, 255, 255}, white{255, 255, 255, 255};
  struct Case {
    int x, y;
    std::array<std::uint8_t, 4> colour;
  };
  for (const Case& c :
       {Case{0, 0, blue}, Case{63, 63, blue}, Case{30, 32, white}, Case{25, 19, white},
        Case{46, 32, white}, Case{23, 32, blue}, Case{47, 20, blue}, Case{49, 32, blue}})
    EXPECT_EQ(pixel(image, c.x, c.y), c.colour) << "at " << c.x << "," << c.y;
}

TEST(TrayIcon, LooksForTheIconFileInEveryResourcePlaceInOrder) {
  const auto icon = tray_icon({"/app", "/app/_internal"});
  ASSERT_EQ(icon.files.size(), 2u);
  EXPECT_EQ(icon.files[0], std::filesystem::path("/app/icon.ico"));
  EXPECT_EQ(icon.files[1], std::filesystem::path("/app/_internal/icon.ico"));
  EXPECT_EQ(icon.drawn.width, 64);
}

} // namespace
} // namespace tellvane::launcher
