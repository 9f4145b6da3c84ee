/*
 * Every reader goes through `get`, which copies the variable out of the live environment before
 * anything is parsed. The switches compare a trimmed copy with fixed words, and the numeric
 * readers fall back to the caller's default with a warning. The record of warnings already given
 * is the only state shared between calls here, and it has its own mutex.
 */
#include "tally_agent/common/env_switch.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::env {
namespace {

// One warning per variable and value, however often a loop reads it.
void warn_not_number(std::string_view name, const std::string& raw, const std::string& fallback) {
  // The mutex guards only the set; it is released before the logger is called.
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mu);
    // An environment value cannot hold a NUL, so the separator keeps pairs apart: "A" with "BC"
    // and "AB" with "C" are different keys.
    if (!warned.insert(std::string(name) + '\0' + raw).second) return;
  }
  const std::string fmt = std::string(name) + " is not a number: %r; using %s";
  log::get_logger("env").warning(fmt, raw, fallback);
}

std::optional<double> parse_double(const std::string& text) {
  const std::string t = trim_text(text);
  if (t.empty()) return std::nullopt;
  // Hex floats and "inf"/"nan" are not numbers a person writes for a tuning value.
  const std::string lo = ascii_lower(t);
  // Without this test strtod would accept "0x10" as 16.
  if (lo.find('x') != std::string::npos || lo.find("inf") != std::string::npos || lo.find("nan") != std::string::npos) {
    return std::nullopt;
  }
  // strtod sets errno on a range error but never clears it, so a stale ERANGE would reject a good
  // value.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The whole text must be consumed: "12ms" stops after two characters and is refused.
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool enabled(std::string_view name, std::optional<bool> config_field) {
  const auto v = get(name);
  // The config field counts only when the variable is unset; an empty variable still overrides a
  // true field with false.
  if (!v) return config_field.value_or(false);
  const std::string t = ascii_lower(trim_text(*v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool default_on(std::string_view name, bool case_sensitive) {
  const auto v = get(name);
  if (!v) return true;
  std::string t = trim_text(*v);
  if (!case_sensitive) t = ascii_lower(t);
  return !(t == "0" || t == "false" || t == "no" || t == "off");
}

double number(std::string_view name, double fallback) {
  const auto v = get(name);
  if (!v) return fallback;
  if (auto d = parse_double(*v)) return *d;
  warn_not_number(name, *v, log::render_s(log::LogValue(fallback)));
  return fallback;
}

long long integer(std::string_view name, long long fallback) {
  const auto v = get(name);
  if (!v) return fallback;
  // Tried before the double path, which would round integers above 2^53.
  if (const auto whole = parse_whole_number(*v)) return *whole;
  if (const auto d = parse_double(*v)) {
    if (const auto truncated = whole_part(*d)) return *truncated;
  }
  warn_not_number(name, *v, std::to_string(fallback));
  return fallback;
}

bool WholeNumber::blank() const { return !raw || trim_view(*raw).empty(); }
bool WholeNumber::unreadable() const { return !blank() && !value; }

WholeNumber whole_number(std::string_view name) {
  WholeNumber out;
  out.raw = get(name);
  if (out.raw) out.value = parse_whole_number(*out.raw);
  return out;
}

std::string lowered(std::string_view name) {
  const auto v = get(name);
  return v ? ascii_lower(trim_text(*v)) : std::string();
}

void set(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

// `previous_` is initialised from `name_`, so `name_` must stay declared first in the class.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get(name_)) {
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace tally_agent::env
