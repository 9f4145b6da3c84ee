/*
 * Draws the tray's status icons pixel by pixel into RGBA buffers and picks one by connector state.
 * The picked image is a reference into the loaded set, so the set must outlive it.
 */
#include "tally_agent/tray/tray_icons.hpp"

#include <cmath>

#include "tally_agent/tray/state/tray_menu.hpp"

namespace tally_agent::tray {

std::array<std::uint8_t, 4> IconImage::pixel(int x, int y) const {
  // Coordinates outside the square read as transparent. This also covers a default image, whose
  // size is 0 and whose buffer is empty.
  if (x < 0 || y < 0 || x >= size || y >= size) return {0, 0, 0, 0};
  const std::size_t at = (static_cast<std::size_t>(y) * size + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

IconImage make_icon(std::uint32_t rgb, int size) {
  IconImage image;
  image.size = size;
  image.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
  // At size 64 the margin is 4, the centre 32 and the radius 28, so the rim covers distances above
  // 26 up to 28.
  const double margin = size / 16.0;
  const double centre = size / 2.0;
  const double radius = (size - 2 * margin) / 2.0;
  const double outline = 2.0;
  const std::uint8_t fill[3] = {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                static_cast<std::uint8_t>(rgb)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Adding 0.5 measures from the pixel's middle, which keeps the circle symmetric: at size 64,
      // columns 31 and 32 lie 0.5 on either side of the centre.
      const double dx = x + 0.5 - centre;
      const double dy = y + 0.5 - centre;
      const double d = std::sqrt(dx * dx + dy * dy);
      // Skipped pixels keep the zeros from assign and so stay transparent.
      if (d > radius) continue;
      const std::size_t at = (static_cast<std::size_t>(y) * size + x) * 4;
      const bool rim = d > radius - outline;
      image.rgba[at] = rim ? 255 : fill[0];
      image.rgba[at + 1] = rim ? 255 : fill[1];
      image.rgba[at + 2] = rim ? 255 : fill[2];
      image.rgba[at + 3] = 255;
    }
  }
  return image;
}

const IconImage& TrayIcons::of(TrayState state) const {
  switch (state) {
    case TrayState::healthy: return healthy;
    case TrayState::busy: return busy;
    case TrayState::offline: return offline;
  }
  return offline;
}

TrayIcons load_icons() {
  return TrayIcons{make_icon(icon_colour(TrayState::healthy)), make_icon(icon_colour(TrayState::busy)),
                   make_icon(icon_colour(TrayState::offline))};
}

}  // namespace tally_agent::tray
