/*
 * Converts text and doubles to int64 and adds int64 values without ever overflowing. The parsing
 * and whole_part functions answer nothing when the result does not fit, while the clamping and
 * saturating ones answer the nearest limit.
 */
#include "tally_agent/common/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "tally_agent/common/text.hpp"

namespace tally_agent {
namespace {

// 2^63 exactly: every double below it (and at or above its negative) fits an int64.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = trim_view(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars accepts a minus but no plus, so the plus is stripped by hand; without this check
    // "+-5" would pass as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> whole_part(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double truncated = std::trunc(value);
  // The bounds differ on purpose: -2^63 is a valid int64, 2^63 is not.
  if (truncated >= kTwo63 || truncated < -kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

std::int64_t clamped_whole_part(double value) {
  if (std::isnan(value)) return 0;
  if (const auto whole = whole_part(value)) return *whole;
  return value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs both operands to have the same sign, so b alone tells the direction.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace tally_agent
