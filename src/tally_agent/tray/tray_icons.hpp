// The three tray icons, drawn in memory: a filled circle with a white outline on a
// transparent square, green for healthy, amber for busy and red for offline. Pure pixel
// code, so the icons exist without any image library; the GTK tray writes them to PNG files.
// Images are values; drawing is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tally_agent/tray/state/connector_state.hpp"

namespace tally_agent::tray {

// Straight (not premultiplied) RGBA, row by row from the top.
struct IconImage {
  int size = 0;
  std::vector<std::uint8_t> rgba;
  std::array<std::uint8_t, 4> pixel(int x, int y) const;
};

// The circle's bounding box runs from (size/16, size/16) to (size - size/16, size - size/16)
// (4 to 60 at 64), with an outline 2 pixels wide.
IconImage make_icon(std::uint32_t rgb, int size = 64);

struct TrayIcons {
  IconImage healthy;
  IconImage busy;
  IconImage offline;
  const IconImage& of(TrayState state) const;
};
TrayIcons load_icons();

}  // namespace tally_agent::tray
