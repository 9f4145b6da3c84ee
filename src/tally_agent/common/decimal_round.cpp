#include "tally_agent/common/decimal_round.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tally_agent {

double round_to_decimals(double value, int digits) {
  if (!std::isfinite(value)) return value;
  digits = std::clamp(digits, 0, 17);
  // The fixed form is produced from the exact binary value and rounds a true tie to even;
  // reading it back gives the nearest double to that decimal. The largest double has 309
  // integral digits.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
  if (written.ec != std::errc()) return value;
  double out = value;
  std::from_chars(text, written.ptr, out);
  return out;
}

}  // namespace tally_agent
