// Upper bounds of tests that wait on real processes and threads. A bound is written for a
// plain build on a loaded machine; a sanitizer build runs the same work several times slower,
// so there every bound is stretched by the same factor. The tests wait on the event itself and
// end as soon as it happens: a longer bound only costs time when the test fails. Pure.
#pragma once

#include <chrono>

namespace tally_agent::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kSanitizerSlowdown = 5;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// `bound` as this build needs it.
template <typename Rep, typename Period>
constexpr std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * kSanitizerSlowdown;
}

// The same for a bound in seconds as a number.
constexpr double scaled_s(double seconds) { return seconds * kSanitizerSlowdown; }

}  // namespace tally_agent::testing
