// Environment switches and numeric tuning variables, read in one place so every switch
// follows the same spelling rules. Reads the live environment on each call; thread-safe
// as far as getenv is (nobody sets the environment after start except tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally_agent::env {

// The variable's value, or nothing when unset.
std::optional<std::string> get(std::string_view name);

// Enabling switch: set and, trimmed and lower-cased, one of 1/on/yes/true -> true; set to
// anything else -> false; unset -> `config_field` when given, else false.
bool enabled(std::string_view name, std::optional<bool> config_field = std::nullopt);

// Default-on switch (WEXEL_*): off only for 0/false/no/off after trimming; `case_sensitive`
// compares without lower-casing (only the lower-case words turn it off).
bool default_on(std::string_view name, bool case_sensitive = false);

// Numeric tuning: the parsed value, else `fallback`; a value that does not parse (or is not
// finite) logs one warning "<NAME> is not a number: %r; using %s" and keeps the fallback.
// `integer` also takes a fraction, truncated toward zero.
double number(std::string_view name, double fallback);
long long integer(std::string_view name, long long fallback);

// A whole-number variable as set: `raw` is its value (nothing when unset), `value` its whole
// decimal number (white space around it allowed, optional sign; see parse_whole_number),
// nothing when unset, blank or anything else. Each caller decides, by its own rule, what a
// blank or unreadable value means and whether to warn.
struct WholeNumber {
  std::optional<std::string> raw;
  std::optional<long long> value;
  bool blank() const;        // unset, empty or only white space
  bool unreadable() const;   // set, not blank, and not a whole number
};
WholeNumber whole_number(std::string_view name);

// Trimmed, lower-cased value ("" when unset).
std::string lowered(std::string_view name);

// Sets a variable for this process and the processes it starts. Only before the threads that
// read the environment start: setting it while another thread reads it is not safe.
void set(std::string_view name, std::string_view value);

// Test helper: sets (or with nullopt unsets) a variable for the scope's life, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tally_agent::env
