/*
 * Formats epoch seconds as text and reads ISO text back into them. Each formatter first passes its
 * time through split, which bounds and rounds it, then through a UTC or local calendar conversion
 * and strftime, with any fraction appended by hand because strftime has no field for it. Parsing
 * goes the other way without the C library's calendar: a small scanner checks the fields, and day
 * arithmetic turns them into seconds, so the PC's time zone plays no part.
 */
#include "tally_agent/common/time_format.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tally_agent::time_format {
namespace {

// `micros` runs from 0 to 999999 and counts forward from `secs`, also before 1970: -0.25 is second
// -1 with 750000 microseconds.
struct Split {
  std::time_t secs;
  long micros;
};

// The seconds of years 1 to 9999, the years a time text of these forms can name.
constexpr double kFirstSecond = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double kLastSecond = 253402300799.0;   // 9999-12-31T23:59:59Z

// Whole seconds and microseconds, the fraction rounded half-to-even as Python's
// datetime.fromtimestamp does. A time that is not finite or outside those years reads as the
// epoch: converting it to whole seconds would not fit (2^63 s and more is undefined there).
Split split(double t) {
  // The finite test is needed for NaN, which would pass both comparisons. The upper bound is one
  // second past the last, so that fractions within the last second are still accepted.
  if (!std::isfinite(t) || t < kFirstSecond || t >= kLastSecond + 1) t = 0;
  double whole = std::floor(t);
  double us = std::nearbyint((t - whole) * 1e6);  // default rounding mode: half to even
  // Rounding can reach a full second, which would print as seven digits: 1.9999996 becomes second
  // 2 with 0 microseconds.
  if (us >= 1e6) { whole += 1; us -= 1e6; }
  return {static_cast<std::time_t>(whole), static_cast<long>(us)};
}

std::string strf(const char* fmt, const std::tm& tm) {
  char buf[256];
  // strftime answers 0 for an empty result and for one that does not fit the buffer; either way
  // the text is "".
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
  // The _r form fills the caller's struct instead of a shared static one, which keeps concurrent
  // calls apart.
  gmtime_r(&t, &tm);
  return tm;
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string frac(const char* fmt, long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Division truncates toward zero; taking off 399 first makes it round down for a negative year.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months run from 0 for March to 11 for February, and the 153/5 formula gives the days before
  // each: April is month 1, (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself the era is 4 and doe is 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads the text from left to right. A failed digits() or eat() leaves the position and `out` as
// they were, so the caller can try another form at the same place.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool digits(int count, int& out) {
    if (i_ + static_cast<std::size_t>(count) > s_.size()) return false;
    int v = 0;
    for (int k = 0; k < count; ++k) {
      const char c = s_[i_ + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<std::size_t>(count);
    out = v;
    return true;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) { ++i_; return true; }
    return false;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool done() const { return i_ == s_.size(); }
  // Has no bounds check: call it only after peek() has shown a character.
  void skip() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string utc_seconds_z(double epoch_seconds) {
  return strf("%Y-%m-%dT%H:%M:%SZ", utc_tm(split(epoch_seconds).secs));
}

std::string utc_micros(double epoch_seconds) {
  const Split s = split(epoch_seconds);
  return strf("%Y-%m-%dT%H:%M:%S", utc_tm(s.secs)) + frac(".%06ld", s.micros) + "+00:00";
}

std::string utc_isoformat(double epoch_seconds) {
  const Split s = split(epoch_seconds);
  // Tested after rounding, so a time 0.1 microseconds past a whole second also prints without a
  // fraction.
  const std::string fraction = s.micros == 0 ? std::string() : frac(".%06ld", s.micros);
  return strf("%Y-%m-%dT%H:%M:%S", utc_tm(s.secs)) + fraction + "+00:00";
}

std::string utc_millis_z(double epoch_seconds) {
  const Split s = split(epoch_seconds);
  // Cut, not rounded: 999999 microseconds give .999 and can never spill into a fourth digit.
  return strf("%Y-%m-%dT%H:%M:%S", utc_tm(s.secs)) + frac(".%03ld", s.micros / 1000) + "Z";
}

std::string local_iso_micros(double epoch_seconds) {
  const Split s = split(epoch_seconds);
  return strf("%Y-%m-%dT%H:%M:%S", local_tm(s.secs)) + frac(".%06ld", s.micros);
}

std::string local_seconds(double epoch_seconds) {
  return strf("%Y-%m-%d %H:%M:%S", local_tm(split(epoch_seconds).secs));
}

std::string utc_compact(double epoch_seconds) {
  return strf("%Y%m%dT%H%M%SZ", utc_tm(split(epoch_seconds).secs));
}

std::string utc_strftime(std::string_view pattern, double epoch_seconds) {
  // strftime needs a terminated pattern, which a string_view does not promise, hence the copy.
  return strf(std::string(pattern).c_str(), utc_tm(split(epoch_seconds).secs));
}

std::string local_strftime(std::string_view pattern, double epoch_seconds) {
  return strf(std::string(pattern).c_str(), local_tm(split(epoch_seconds).secs));
}

std::optional<double> parse_iso(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  Scanner sc(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!sc.digits(4, y) || !sc.eat('-') || !sc.digits(2, mo) || !sc.eat('-') || !sc.digits(2, d)) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  // February gains its day only in a leap year: 2024-02-29 passes, 2023-02-29 does not.
  if (d > kDays[mo - 1] + (mo == 2 && is_leap(y) ? 1 : 0)) return std::nullopt;
  double fraction = 0;
  int offset_seconds = 0;
  // A date alone is complete and means midnight UTC.
  if (!sc.done()) {
    if (!sc.eat('T') && !sc.eat('t') && !sc.eat(' ')) return std::nullopt;
    if (!sc.digits(2, h) || !sc.eat(':') || !sc.digits(2, mi)) return std::nullopt;
    if (sc.eat(':')) {
      if (!sc.digits(2, se)) return std::nullopt;
      if (sc.eat('.') || sc.eat(',')) {
        // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01. Any number
        // of digits is taken, but at least one is required.
        double scale = 0.1;
        int count = 0;
        while (sc.peek() >= '0' && sc.peek() <= '9') {
          fraction += (sc.peek() - '0') * scale;
          scale /= 10;
          sc.skip();
          ++count;
        }
        if (count == 0) return std::nullopt;
      }
    }
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
    if (sc.eat('Z') || sc.eat('z')) {
      offset_seconds = 0;
    } else if (sc.peek() == '+' || sc.peek() == '-') {
      const int sign = sc.peek() == '-' ? -1 : 1;
      sc.skip();
      int oh = 0, om = 0;
      if (!sc.digits(2, oh)) return std::nullopt;
      // Accepts "+05:30", "+0530" and "+05".
      if (sc.eat(':')) {
        if (!sc.digits(2, om)) return std::nullopt;
      } else if (!sc.done()) {
        if (!sc.digits(2, om)) return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset_seconds = sign * (oh * 3600 + om * 60);
    }
    if (!sc.done()) return std::nullopt;
  }
  const long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted because the text shows a clock that runs ahead of UTC by it:
  // 23:41:01+05:30 is 18:11:01Z.
  const double secs = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + se - offset_seconds);
  return secs + fraction;
}

double now_epoch() {
  // The system clock can jump when it is set, so the difference of two answers is no reliable
  // duration.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

}  // namespace tally_agent::time_format
