#include "tally_agent/common/env_switch.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "tally_agent/common/log.hpp"

namespace tally_agent::env {
namespace {

std::string trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// One warning per variable and value, however often a loop reads it.
void warn_not_number(std::string_view name, const std::string& raw, const std::string& fallback) {
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mu);
    if (!warned.insert(std::string(name) + '\0' + raw).second) return;
  }
  const std::string fmt = std::string(name) + " is not a number: %r; using %s";
  log::get_logger("env").warning(fmt, raw, fallback);
}

std::optional<double> parse_double(const std::string& text) {
  const std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  // Hex floats and "inf"/"nan" are not numbers a person writes for a tuning value.
  const std::string lo = lower(t);
  if (lo.find('x') != std::string::npos || lo.find("inf") != std::string::npos || lo.find("nan") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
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
  if (!v) return config_field.value_or(false);
  const std::string t = lower(trim(*v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool default_on(std::string_view name, bool case_sensitive) {
  const auto v = get(name);
  if (!v) return true;
  std::string t = trim(*v);
  if (!case_sensitive) t = lower(t);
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
  const std::string t = trim(*v);
  errno = 0;
  char* end = nullptr;
  const long long i = std::strtoll(t.c_str(), &end, 10);
  if (!t.empty() && end == t.c_str() + t.size() && errno != ERANGE) return i;
  if (auto d = parse_double(t); d && std::fabs(*d) < 9.2e18) return static_cast<long long>(std::trunc(*d));
  warn_not_number(name, *v, std::to_string(fallback));
  return fallback;
}

std::string lowered(std::string_view name) {
  const auto v = get(name);
  return v ? lower(trim(*v)) : std::string();
}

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
