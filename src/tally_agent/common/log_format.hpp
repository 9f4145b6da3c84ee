// Renders log values the way the connector's log lines show them: %s of a boolean is
// True/False, of an absent value None, of a list or map its JSON text; %r of a text is the
// text in single quotes, of an absent value None; %d a whole number. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::log {

struct LogValue {
  using Json = nlohmann::ordered_json;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Json> value;

  LogValue() = default;
  LogValue(std::nullopt_t) {}
  LogValue(bool b) : value(b) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  LogValue(T v) : value(static_cast<std::int64_t>(v)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  LogValue(T v) : value(static_cast<std::uint64_t>(v)) {}
  LogValue(double d) : value(d) {}
  LogValue(float d) : value(static_cast<double>(d)) {}
  LogValue(const char* s) : value(s ? std::string(s) : std::string()) {}
  LogValue(std::string s) : value(std::move(s)) {}
  LogValue(std::string_view s) : value(std::string(s)) {}
  LogValue(const std::filesystem::path& p) : value(p.string()) {}
  // Through text so that any number keeps its exact value; malformed UTF-8 in a string
  // becomes U+FFFD instead of throwing out of a log call.
  LogValue(const nlohmann::json& j)
      : value(Json::parse(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {}
  LogValue(const Json& j) : value(j) {}
  template <typename T>
  LogValue(const std::optional<T>& o) { if (o) *this = LogValue(*o); }
  // Lists and maps of JSON-convertible values show as their JSON text.
  template <typename T>
  LogValue(const std::vector<T>& list) : value(Json(list)) {}
  template <typename K, typename V>
  LogValue(const std::map<K, V>& map) : value(Json(map)) {}
};

// %s form of a value.
std::string render_s(const LogValue& v);
// %r form of a value.
std::string render_r(const LogValue& v);
// %d form of a value (a double is truncated toward zero; a text is shown as is).
std::string render_d(const LogValue& v);

// Replaces %s, %d, %r (and %%) in order with the arguments; %i is %d, %f and %.Nf (N one
// digit) write a fixed-point number. Missing arguments leave the placeholder, extra ones are
// ignored, any other % sequence stays as written. Never throws.
std::string format_message(std::string_view fmt, std::initializer_list<LogValue> args);

}  // namespace tally_agent::log
