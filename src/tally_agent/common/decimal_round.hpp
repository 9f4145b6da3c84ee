// Rounding of a double to a number of decimals by its exact binary value, an exact tie going
// to the even digit: 2.675 (stored as 2.67499...) gives 2.67, 0.125 gives 0.12, 0.375 gives
// 0.38; the result is the double nearest to the rounded decimal, so percentages and ratios
// read the same here and wherever the cloud rounds them. Pure and thread-safe.
#pragma once

namespace tally_agent {

// `digits` from 0 to 17; NaN and the infinities come back unchanged.
double round_to_decimals(double value, int digits);

}  // namespace tally_agent
