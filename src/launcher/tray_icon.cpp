#include "launcher/tray_icon.h"

#include <array>

namespace tellvane::launcher {

namespace {

struct Point {
  double x, y;
};

// Which side of the line a→b the point lies on, by the sign of the cross product.
double side(Point a, Point b, Point p) {
  return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

bool inside(const std::array<Point, 3>& t, Point p) {
  const double d1 = side(t[0], t[1], p), d2 = side(t[1], t[2], p), d3 = side(t[2], t[0], p);
  const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
  const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
  return !(negative && positive);
}

} // namespace

desktop::RgbaImage play_sign() {
  constexpr int size = 64;
  constexpr std::array<std::uint8_t, 4> blue{91, 108, 255, 255};
  constexpr std::array<std::uint8_t, 4> white{255, 255, 255, 255};
  const std::array<Point, 3> triangle{{{24, 18}, {24, 46}, {48, 32}}};
  desktop::RgbaImage image{size, size, {}};
  image.pixels.reserve(size * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const auto& colour = inside(triangle, {x + 0.5, y + 0.5}) ? white : blue;
      image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
    }
  return image;
}

desktop::TrayIcon tray_icon(const std::vector<std::filesystem::path>& resource_places) {
  desktop::TrayIcon icon;
  for (const auto& place : resource_places)
    icon.files.push_back(place / "icon.ico");
  icon.drawn = play_sign();
  return icon;
}

} // namespace tellvane::launcher
