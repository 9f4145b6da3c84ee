/*
 * Renders JSON values as text in several layouts. Each value writer picks a Style and passes it to
 * `render`, which starts the recursive `write` at depth 0, and everything is appended to one
 * string. Strings go through `append_string` and floats through `number`, so escaping and number
 * layout are the same in every style. Two further functions work on text that is already JSON and
 * do not parse it. No state outlives a call, and the recursion is as deep as the value's nesting.
 */
#include "tally_agent/common/json_text.hpp"

#include "tally_agent/common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tally_agent::json_text {
namespace {

// Filled by position in the style functions below, so the order of the members matters.
struct Style {
  bool sort_keys = false;
  bool ensure_ascii = false;
  const char* item_sep = ",";
  const char* key_sep = ":";
  int indent = -1;  // < 0: one line
  // The member of the outermost object whose value is written as this text, as it is.
  const std::pair<std::string_view, std::string_view>* splice = nullptr;
};

void append_hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xffffu);
  out += buf;
}

// \uXXXX, above U+FFFF as a surrogate pair.
void append_escaped(std::string& out, char32_t cp) {
  if (cp >= 0x10000) {
    const char32_t v = cp - 0x10000;
    append_hex4(out, 0xd800 + (v >> 10));
    append_hex4(out, 0xdc00 + (v & 0x3ff));
  } else {
    append_hex4(out, cp);
  }
}

void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII runs are copied in one go; only the rest is decoded.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      // DEL (0x7f) also ends a run, because it must be escaped when `ensure_ascii` is set.
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    // Moves `i` past the character it decodes; the loop relies on that to make progress.
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || (ensure_ascii && cp >= 0x7f)) {
      append_escaped(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  out.push_back('"');
}

// Call only with `indent` at 0 or more: a negative product would turn into a huge count.
void newline(std::string& out, const Style& st, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(st.indent * depth), ' ');
}

template <typename J>
void write(std::string& out, const J& v, const Style& st, int depth) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
    case T::number_float: out += number(v.template get<double>()); return;
    case T::string: append_string(out, v.template get_ref<const std::string&>(), st.ensure_ascii); return;
    // Binary and discarded values have no JSON form, so null keeps the output well formed.
    case T::binary:
    case T::discarded: out += "null"; return;
    case T::array: {
      if (v.empty()) { out += "[]"; return; }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += st.item_sep;
        first = false;
        if (st.indent >= 0) newline(out, st, depth + 1);
        write(out, item, st, depth + 1);
      }
      if (st.indent >= 0) newline(out, st, depth);
      out.push_back(']');
      return;
    }
    case T::object: {
      if (v.empty()) { out += "{}"; return; }
      // Sorting moves pointers into `v`, not the keys and values themselves.
      std::vector<std::pair<const std::string*, const J*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      if (st.sort_keys) {
        // Byte order of UTF-8 keys equals code-point order.
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : items) {
        if (!first) out += st.item_sep;
        first = false;
        if (st.indent >= 0) newline(out, st, depth + 1);
        append_string(out, *key, st.ensure_ascii);
        out += st.key_sep;
        // Only the outermost object is matched; the same key deeper down is written normally. A
        // key that the object lacks means the text never appears.
        if (depth == 0 && st.splice != nullptr && *key == st.splice->first) {
          out += st.splice->second;
        } else {
          write(out, *value, st, depth + 1);
        }
      }
      if (st.indent >= 0) newline(out, st, depth);
      out.push_back('}');
      return;
    }
  }
}

template <typename J>
std::string render(const J& v, const Style& st) {
  std::string out;
  write(out, v, st, 0);
  return out;
}

// The only style that sorts keys; the other two keep the order in which the value iterates.
Style canonical_style(bool ascii) { return Style{true, ascii, ",", ":", -1}; }
Style indented_style(bool ascii) { return Style{false, ascii, ",", ": ", 2}; }
Style spaced_style(bool ascii) { return Style{false, ascii, ", ", ": ", -1}; }

}  // namespace

std::string number(double value) {
  // NaN and infinities have no JSON form; a file holding "NaN" would read back as absent
  // (and strict peers refuse it), so they are written as null.
  if (!std::isfinite(value)) return "null";
  // -0.0 compares equal to 0, so its sign has to come from signbit.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out as Python's repr does:
  // positional for 1e-4 <= |x| < 1e16, exponent form otherwise.
  char buf[64];
  // The longest shortest-form double takes 24 characters, so the buffer always suffices.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus, so the plus is skipped.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp10);
  // 1234.5 arrives as 1.2345e+03, giving digits 12345, `decpt` 4 and `n` 5.
  const int decpt = exp10 + 1;  // value = 0.DIGITS x 10^decpt
  const int n = static_cast<int>(digits.size());
  // 0.0001 has `decpt` -3 and stays positional; 0.00001 has -4 and becomes 1e-05. At the top, 1e16
  // has 17 and becomes 1e+16.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= n) {
      // 1500 has digits 15 and `decpt` 4, so two zeros are added. The ".0" makes it read back as a
      // float.
      out += digits;
      out.append(static_cast<std::size_t>(decpt - n), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12345 with `decpt` 4 gives 1234.5.
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  char e[16];
  // The exponent has at least two digits, and three where needed, as in 1e+300.
  std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  out += e;
  return out;
}

std::string canonical(const json& value) { return render(value, canonical_style(false)); }
std::string canonical(const ordered_json& value) { return render(value, canonical_style(false)); }
std::string sorted_ascii(const json& value) { return render(value, canonical_style(true)); }
std::string sorted_ascii(const ordered_json& value) { return render(value, canonical_style(true)); }
std::string compact(const ordered_json& value) { return render(value, Style{false, false, ",", ":", -1}); }

// The key must already be in `object`, where its value is a placeholder: {"a":0} with key a and
// text [1,2] gives {"a":[1,2]}. The text is not checked, so it must be valid JSON. Style only
// points at `splice`, which lives until `render` returns.
std::string compact_with_text(const ordered_json& object, std::string_view key, std::string_view text) {
  const std::pair<std::string_view, std::string_view> splice{key, text};
  Style st{false, false, ",", ":", -1};
  st.splice = &splice;
  return render(object, st);
}

// Sorting and escaping do not reach into `text`; the caller must supply it already in that form.
std::string sorted_ascii_with_text(const ordered_json& object, std::string_view key, std::string_view text) {
  const std::pair<std::string_view, std::string_view> splice{key, text};
  Style st = canonical_style(true);
  st.splice = &splice;
  return render(object, st);
}

// Expects finished JSON text: quotes, backslashes and control characters pass through unchanged.
// Characters from DEL upward become escapes, which JSON allows only inside strings.
std::string ascii_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    append_escaped(out, next_code_point(text, i));
  }
  return out;
}

// Each element must already be JSON text, as it is joined without quoting. The size counts two
// brackets and a comma per element, so the string does not grow while it is filled; an empty list
// gives "[]".
std::string array_of_texts(const std::vector<std::string_view>& texts) {
  std::size_t size = 2;
  for (const auto& t : texts) size += t.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(texts[i]);
  }
  out.push_back(']');
  return out;
}
// With `ordered_json` the keys keep their insertion order; plain `json` holds them sorted already.
std::string indented(const ordered_json& value, bool ensure_ascii) { return render(value, indented_style(ensure_ascii)); }
std::string indented(const json& value, bool ensure_ascii) { return render(value, indented_style(ensure_ascii)); }
std::string spaced(const ordered_json& value, bool ensure_ascii) { return render(value, spaced_style(ensure_ascii)); }
std::string spaced(const json& value, bool ensure_ascii) { return render(value, spaced_style(ensure_ascii)); }

}  // namespace tally_agent::json_text
