/*
 * Checks conversion between epoch seconds held in a double and date text, in UTC and local time.
 * Most cases start from one fixed instant, add a fraction and compare the text, which shows
 * whether a form rounds or cuts. The parser is tested with fixed text and then with the
 * formatters' own output. Local forms depend on the TZ variable of the whole process, so those
 * tests hold a guard object while they run.
 */
#include "tally_agent/common/time_format.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace tally_agent::time_format {
namespace {

// 2026-12-21T18:11:01Z
constexpr double kT = 1797876661.0;

// Runs the local forms under a fixed zone (India, +05:30, no daylight saving).
class LocalZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer from getenv.
  // The tzset call makes the C library take up the new zone.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An empty saved value leads to removal of the variable, so the tests that follow do not inherit
  // this zone.
  ~LocalZone() {
    if (previous_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", previous_.c_str(), 1);
    ::tzset();
  }
 private:
  std::string previous_;
};

TEST(TimeFormat, UtcForms) {
  EXPECT_EQ(utc_seconds_z(kT + 0.999), "2026-12-21T18:11:01Z");
  EXPECT_EQ(utc_micros(kT + 0.123456), "2026-12-21T18:11:01.123456+00:00");
  EXPECT_EQ(utc_micros(kT), "2026-12-21T18:11:01.000000+00:00");
  // 0.9999996 s rounds to 1000000 microseconds, which must carry into the next second and not
  // print as a seven-digit fraction.
  EXPECT_EQ(utc_micros(kT + 0.9999996), "2026-12-21T18:11:02.000000+00:00");
  EXPECT_EQ(utc_isoformat(kT + 0.123456), "2026-12-21T18:11:01.123456+00:00");
  EXPECT_EQ(utc_isoformat(kT), "2026-12-21T18:11:01+00:00");
  // After the carry the fraction is zero, and this form then leaves it out.
  EXPECT_EQ(utc_isoformat(kT + 0.9999996), "2026-12-21T18:11:02+00:00");
  EXPECT_EQ(utc_isoformat(kT + 0.5), "2026-12-21T18:11:01.500000+00:00");
  // Milliseconds are cut, not rounded: 123.9 gives 123.
  EXPECT_EQ(utc_millis_z(kT + 0.1239), "2026-12-21T18:11:01.123Z");
  EXPECT_EQ(utc_compact(kT + 0.7), "20261221T181101Z");
  EXPECT_EQ(utc_seconds_z(0), "1970-01-01T00:00:00Z");
  // Before the epoch the second is rounded down, so -0.5 is second -1 plus 500000 microseconds.
  EXPECT_EQ(utc_micros(-0.5), "1969-12-31T23:59:59.500000+00:00");
}

// A time a cast to whole seconds could not hold (2^63 s and more) or outside years 1 to 9999
// reads as the epoch in every form instead of an undefined conversion.
TEST(TimeFormat, TimesOutsideTheYearsOfTheFormsReadAsTheEpoch) {
  // The UTC zone makes the local forms show the epoch as midnight too.
  LocalZone zone("UTC0");
  // The last two values are the edges: the first second of year 10000 and the last second before
  // year 1.
  for (const double t : {9223372036854775808.0, 1e19, 1e300, -1e300, -9223372036854775808.0 * 2,
                         std::numeric_limits<double>::infinity(), std::nan(""), 253402300800.0,
                         -62135596801.0}) {
    EXPECT_EQ(utc_seconds_z(t), "1970-01-01T00:00:00Z") << t;
    EXPECT_EQ(utc_micros(t), "1970-01-01T00:00:00.000000+00:00") << t;
    EXPECT_EQ(utc_millis_z(t), "1970-01-01T00:00:00.000Z") << t;
    EXPECT_EQ(local_iso_micros(t), "1970-01-01T00:00:00.000000") << t;
    EXPECT_EQ(local_seconds(t), "1970-01-01 00:00:00") << t;
    EXPECT_EQ(utc_compact(t), "19700101T000000Z") << t;
  }
  EXPECT_EQ(utc_seconds_z(253402300799.0), "9999-12-31T23:59:59Z");
}

TEST(TimeFormat, LocalForms) {
  // POSIX zone strings count hours west of Greenwich as positive, so -5:30 means ahead of UTC:
  // 18:11:01 becomes 23:41:01.
  LocalZone zone("IST-5:30");
  EXPECT_EQ(local_seconds(kT + 0.9), "2026-12-21 23:41:01");
  EXPECT_EQ(local_iso_micros(kT + 0.123456), "2026-12-21T23:41:01.123456");
  // 1 s plus 59.9 s passes the full minute, hence 23:42.
  EXPECT_EQ(local_strftime("%d-%m-%Y %H:%M", kT + 59.9), "21-12-2026 23:42");
  EXPECT_EQ(utc_strftime("%Y%m%dT%H%M%S", kT + 0.5), "20261221T181101");
  // The C strftime returns 0 for an empty result as well as for a buffer that is too small, so an
  // empty format is a case of its own.
  EXPECT_EQ(utc_strftime("", kT), "");
}

TEST(TimeFormat, ParseIsoForms) {
  // Text without a zone reads as UTC, and a date alone means midnight. With an offset the local
  // time is shifted back: 23:41:01 at +05:30 is 18:11:01 UTC. February 29 is accepted in 2024 but
  // not in 2023.
  const struct { const char* text; std::optional<double> want; } cases[] = {
      {"2026-12-21T18:11:01Z", kT},
      {"2026-12-21T18:11:01.123456+00:00", kT + 0.123456},
      {"2026-12-21T23:41:01+05:30", kT},
      {"2026-12-21T23:41:01.5+0530", kT + 0.5},
      {"2026-12-21T12:41:01-05:30", kT},
      {"2026-12-21 18:11:01", kT},
      {"2026-12-21T18:11", kT - 1},
      {"2026-12-21", kT - 18 * 3600 - 11 * 60 - 1},
      {" 2026-12-21T18:11:01Z\n", kT},
      {"2024-02-29T00:00:00Z", 1709164800.0},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-21T24:00:00Z", std::nullopt},
      {"2026-12-21T18:11:01.Z", std::nullopt},
      {"2026-12-21T18:11:01+5", std::nullopt},
      {"2026-12-21T18:11:01Zjunk", std::nullopt},
      {"21/12/2026", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_iso(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      // Near 1.8e9 neighbouring doubles lie about 2.4e-7 apart, so a microsecond fraction cannot
      // be compared exactly.
      EXPECT_NEAR(*got, *c.want, 1e-6) << c.text;
    }
  }
}

TEST(TimeFormat, RoundTripsThroughParse) {
  for (double t : {kT, kT + 0.25, 946684800.0, 4102444800.5}) {
    EXPECT_NEAR(*parse_iso(utc_micros(t)), t, 1e-6);
    // The expected value is cut to milliseconds in the same way as the text.
    EXPECT_NEAR(*parse_iso(utc_millis_z(t)), std::floor(t * 1000) / 1000, 1e-6);
    EXPECT_EQ(*parse_iso(utc_seconds_z(t)), std::floor(t));
  }
  // std::time drops the fraction and is read slightly later, so the two clocks may differ by a
  // little.
  EXPECT_NEAR(now_epoch(), static_cast<double>(std::time(nullptr)), 2.0);
}

}  // namespace
}  // namespace tally_agent::time_format
