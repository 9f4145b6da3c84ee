// Whole numbers out of outside text, and doubles turned into whole numbers, without the
// undefined behaviour of a cast whose value does not fit. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tally_agent {

// A whole decimal number: white space around it allowed, an optional "+" or "-", then
// decimal digits only; nothing for anything else and for a value outside 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// The value truncated toward zero; nothing when it is not finite or lies outside 64 bits.
std::optional<std::int64_t> whole_part(double value);

// The value truncated toward zero and held inside 64 bits (NaN gives 0).
std::int64_t clamped_whole_part(double value);

// a + b held inside 64 bits instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace tally_agent
