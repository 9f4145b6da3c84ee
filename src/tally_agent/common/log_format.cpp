/*
 * Turns a printf-like template and a list of LogValues into the text of a log message.
 * format_message walks the template once and hands each argument to render_s, render_r, render_d
 * or fixed_text according to its placeholder. Those choose by the type the variant holds, and JSON
 * values are unpacked so that a JSON number or text reads like a plain one. Nothing here keeps
 * state between calls.
 */
#include "tally_agent/common/log_format.hpp"

#include <cmath>
#include <cstdio>

#include "tally_agent/common/json_text.hpp"

namespace tally_agent::log {
namespace {

// Python's str() of a float: the shortest round-trip form, "inf"/"nan" for the specials.
std::string float_text(double d) {
  // The specials must be caught first, since json_text::number would write them as null.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return json_text::number(d);
}

// Python's repr() of a str: single quotes unless the text holds a single quote and no
// double quote; backslash, quote and control characters escaped.
std::string repr_text(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  // Read as unsigned, so bytes of 0x80 and above are not taken for negative control characters;
  // UTF-8 text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // An escape byte, for instance, becomes \x1b.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back(quote);
  return out;
}

// Only the outermost value gets the Python words: true alone gives True, but [true, null] goes
// through spaced and stays "[true, null]". Likewise a text alone has no quotes, while one inside a
// list keeps them.
std::string json_s(const LogValue::Json& j) {
  switch (j.type()) {
    case LogValue::Json::value_t::null: return "None";
    case LogValue::Json::value_t::boolean: return j.get<bool>() ? "True" : "False";
    case LogValue::Json::value_t::string: return j.get<std::string>();
    case LogValue::Json::value_t::number_integer: return std::to_string(j.get<std::int64_t>());
    case LogValue::Json::value_t::number_unsigned: return std::to_string(j.get<std::uint64_t>());
    case LogValue::Json::value_t::number_float: return float_text(j.get<double>());
    default: return json_text::spaced(j);
  }
}

// Merges several lambdas into one object with all their call operators, so std::visit picks the
// one for the type held. A type added to the variant without a matching lambda fails to compile
// unless it converts to one of the others.
template <class... Ts>
struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Precision-controlled float ("%.2f"), as Python's %-formatting writes it.
std::string fixed_text(const LogValue& v, int precision) {
  double d = 0;
  if (auto* p = std::get_if<double>(&v.value)) d = *p;
  else if (auto* i = std::get_if<std::int64_t>(&v.value)) d = static_cast<double>(*i);
  else if (auto* u = std::get_if<std::uint64_t>(&v.value)) d = static_cast<double>(*u);
  else if (auto* b = std::get_if<bool>(&v.value)) d = *b ? 1 : 0;
  else if (auto* j = std::get_if<LogValue::Json>(&v.value); j && j->is_number()) d = j->get<double>();
  else return render_s(v);
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Large enough for the widest result: a double has at most 309 digits before the point, and
  // format_message asks for at most 9 after it, plus sign, point and terminator.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", precision, d);
  return buf;
}

}  // namespace

std::string render_s(const LogValue& v) {
  return std::visit(Overloaded{
      [](std::monostate) -> std::string { return "None"; },
      [](bool b) -> std::string { return b ? "True" : "False"; },
      [](std::int64_t i) -> std::string { return std::to_string(i); },
      [](std::uint64_t u) -> std::string { return std::to_string(u); },
      [](double d) -> std::string { return float_text(d); },
      [](const std::string& s) -> std::string { return s; },
      [](const LogValue::Json& j) -> std::string { return json_s(j); }},
    v.value);
}

// Only text differs from %s, whether held directly or as a JSON string; everything else is passed
// on to render_s.
std::string render_r(const LogValue& v) {
  if (auto* s = std::get_if<std::string>(&v.value)) return repr_text(*s);
  if (auto* j = std::get_if<LogValue::Json>(&v.value); j && j->is_string()) {
    return repr_text(j->get<std::string>());
  }
  return render_s(v);
}

std::string render_d(const LogValue& v) {
  return std::visit(Overloaded{
      [](std::monostate) -> std::string { return "None"; },
      [](bool b) -> std::string { return b ? "1" : "0"; },
      [](std::int64_t i) -> std::string { return std::to_string(i); },
      [](std::uint64_t u) -> std::string { return std::to_string(u); },
      [](double d) -> std::string {
        if (!std::isfinite(d)) return float_text(d);
        char buf[512];
        // Truncated first because "%.0f" alone would round: 2.7 must give 2, not 3. A value such
        // as -0.5 truncates to negative zero, printed as "-0", which the next line turns into "0".
        std::snprintf(buf, sizeof buf, "%.0f", std::trunc(d));
        return std::string(buf) == "-0" ? "0" : std::string(buf);
      },
      [](const std::string& s) -> std::string { return s; },
      [](const LogValue::Json& j) -> std::string {
        // Wrapped again as a plain double so that it takes the truncating branch above.
        if (j.is_number_float()) return render_d(LogValue(j.get<double>()));
        if (j.is_boolean()) return j.get<bool>() ? "1" : "0";
        return json_s(j);
      }},
    v.value);
}

std::string format_message(std::string_view fmt, std::initializer_list<LogValue> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  std::size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    // A lone % at the very end has nothing after it to read and is copied as is.
    if (c != '%' || i + 1 >= fmt.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char t = fmt[i + 1];
    if (t == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    // "%.Nf": the one width-bearing form log lines use (durations, ratios).
    if (t == '.' && i + 3 < fmt.size() && fmt[i + 2] >= '0' && fmt[i + 2] <= '9' && fmt[i + 3] == 'f') {
      // Checked before `next` is dereferenced; with too few arguments the placeholder stays
      // visible in the line.
      if (next == args.end()) { out.append(fmt.substr(i, 4)); i += 4; continue; }
      out += fixed_text(*next++, fmt[i + 2] - '0');
      i += 4;
      continue;
    }
    if (t == 's' || t == 'd' || t == 'r' || t == 'i' || t == 'f') {
      if (next == args.end()) {
        out.append(fmt.substr(i, 2));
      } else {
        const LogValue& v = *next++;
        if (t == 's') out += render_s(v);
        else if (t == 'r') out += render_r(v);
        else if (t == 'f') out += fixed_text(v, 6);
        else out += render_d(v);
      }
      i += 2;
      continue;
    }
    // Only the % is copied and no argument is used up; the following character is handled on the
    // next turn. So "%5d" comes out unchanged, and the next valid placeholder still gets the
    // argument.
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace tally_agent::log
