#include "tally_agent/common/xml_text.hpp"

#include <charconv>
#include <cmath>
#include <exception>

namespace tally_agent {
namespace {

bool is_space_code_point(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting at `s[i]` and its code point; an invalid lead byte
// reads as one byte with an impossible code point, so it is never taken for white space.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    out = 0xFFFFFFFF;
    return 1;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      out = 0xFFFFFFFF;
      return 1;
    }
    cp = (cp << 6) | (cb & 0x3F);
  }
  out = cp;
  return len;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

bool xml_allowed(std::uint64_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }

// One pass over `text` that drops references of one kind ("&#123;" or "&#x7B;") whose code
// point XML does not allow. Other text is copied as is.
std::string drop_bad_references(std::string_view text, bool hexadecimal) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find("&#", i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    std::size_t j = amp + 2;
    if (hexadecimal) {
      if (j >= text.size() || (text[j] != 'x' && text[j] != 'X')) {
        out.append("&#");
        i = amp + 2;
        continue;
      }
      ++j;
    }
    const std::size_t digits_start = j;
    std::uint64_t value = 0;
    bool too_large = false;
    while (j < text.size() && (hexadecimal ? is_hex(text[j]) : is_dec(text[j]))) {
      const char c = text[j];
      const unsigned digit = is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      if (value > 0x10FFFF) too_large = true;  // stop growing; already not allowed
      else value = value * (hexadecimal ? 16 : 10) + digit;
      ++j;
    }
    if (j == digits_start || j >= text.size() || text[j] != ';') {
      // Not a reference of this kind: keep the two characters and scan on after them.
      out.append("&#");
      i = amp + 2;
      continue;
    }
    if (!too_large && xml_allowed(value)) out.append(text.substr(amp, j + 1 - amp));
    i = j + 1;
  }
  return out;
}

bool literal_forbidden(char32_t cp) {
  return cp <= 0x08 || cp == 0x0B || cp == 0x0C || (cp >= 0x0E && cp <= 0x1F) ||
         (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
}

// Parses the whole of `text` as a number the way a lenient float reader would (optional
// sign, digits, fraction, exponent); nothing for anything else or a non-finite value.
std::optional<double> parse_finite(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string own_text(const pugi::xml_node& element, bool& present) {
  std::string text;
  present = false;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) break;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      present = true;
      text.append(child.value());
    }
  }
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

std::string_view local_tag(std::string_view tag) {
  if (!tag.empty() && tag.front() == '{') {
    const auto close = tag.find('}');
    if (close != std::string_view::npos) return tag.substr(close + 1);
  }
  return tag;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&apos;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string xml_escape(const std::string& text) { return xml_escape(std::string_view(text)); }

std::string xml_escape(const char* text) { return text ? xml_escape(std::string_view(text)) : std::string(); }

std::string xml_escape(const std::optional<std::string>& text) {
  return text ? xml_escape(std::string_view(*text)) : std::string();
}

std::string fill_placeholders(std::string_view request_template,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> fragments) {
  std::string out;
  out.reserve(request_template.size() + 64);
  std::size_t i = 0;
  while (i < request_template.size()) {
    const std::size_t open = request_template.find('{', i);
    if (open == std::string_view::npos) {
      out.append(request_template.substr(i));
      break;
    }
    out.append(request_template.substr(i, open - i));
    const std::size_t close = request_template.find('}', open + 1);
    bool replaced = false;
    if (close != std::string_view::npos) {
      const std::string_view name = request_template.substr(open + 1, close - open - 1);
      for (const auto& [key, value] : fragments) {
        if (key == name) {
          out.append(value);
          replaced = true;
          break;
        }
      }
    }
    if (replaced) {
      i = close + 1;
    } else {
      out.push_back('{');
      i = open + 1;
    }
  }
  return out;
}

std::string sanitize_xml(std::string_view text) {
  if (text.empty()) return {};
  const std::string decimal_clean = drop_bad_references(text, false);
  const std::string refs_clean = drop_bad_references(decimal_clean, true);
  std::string out;
  out.reserve(refs_clean.size());
  std::size_t i = 0;
  const std::string_view s(refs_clean);
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      // Surrogates encoded as three bytes are not valid UTF-8 but do occur; decode them
      // anyway so they can be dropped.
      len = decode_at(s, i, cp);
    }
    if (cp == 0xFFFFFFFF || !literal_forbidden(cp)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string trim_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_at(text, begin, cp);
    if (!is_space_code_point(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    char32_t cp = 0;
    const std::size_t len = decode_at(text, start, cp);
    if (start + len != end || !is_space_code_point(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string _safe_text(const pugi::xml_node& element, std::string_view fallback) {
  if (!element) return std::string(fallback);
  bool present = false;
  std::string text = own_text(element, present);
  if (!present) return std::string(fallback);
  return trim_text(text);
}

double _safe_float(std::optional<std::string_view> value, double fallback) {
  if (!value || value->empty()) return fallback;
  std::string without_commas;
  without_commas.reserve(value->size());
  for (const char c : *value)
    if (c != ',') without_commas.push_back(c);
  const auto parsed = parse_finite(trim_text(without_commas));
  return parsed ? *parsed : fallback;
}

double _safe_float(const pugi::xml_node& element, double fallback) {
  if (!element) return fallback;
  bool present = false;
  const std::string text = own_text(element, present);
  return _safe_float(std::string_view(text), fallback);
}

std::int64_t _safe_int(std::optional<std::string_view> value, std::int64_t fallback) {
  if (!value || value->empty()) return fallback;
  const auto parsed = parse_finite(trim_text(*value));
  if (!parsed) return fallback;
  const double truncated = std::trunc(*parsed);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return fallback;
  return static_cast<std::int64_t>(truncated);
}

std::int64_t _safe_int(const pugi::xml_node& element, std::int64_t fallback) {
  if (!element) return fallback;
  bool present = false;
  const std::string text = own_text(element, present);
  return _safe_int(std::string_view(text), fallback);
}

std::optional<std::string> xml_text(const pugi::xml_node& element, std::string_view path,
                                    std::optional<std::string> fallback) {
  if (!element || path.empty()) return fallback;
  // A plain tag names a direct child; anything else goes through the XPath reader.
  const bool plain_tag = path.find_first_of("/.[]@:*()|=' \"") == std::string_view::npos;
  try {
    const std::string query(path);
    const pugi::xml_node hit = plain_tag ? element.child(query.c_str()) : element.select_node(query.c_str()).node();
    if (hit) {
      bool present = false;
      const std::string text = own_text(hit, present);
      if (!text.empty()) return trim_text(text);
    }
  } catch (const std::exception&) {
    // A path the XPath reader refuses may still be a plain tag name: fall through.
  }
  if (path.front() == '.' || path.find('/') != std::string_view::npos) return fallback;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || !iequals(local_tag(child.name()), path)) continue;
    bool present = false;
    const std::string text = own_text(child, present);
    if (text.empty()) return fallback;
    return trim_text(text);
  }
  // Document order, the element itself first.
  pugi::xml_node node = element;
  while (node) {
    if (node.type() == pugi::node_element && iequals(local_tag(node.name()), path)) {
      bool present = false;
      std::string text = trim_text(own_text(node, present));
      if (!text.empty()) return text;
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != element && !node.next_sibling()) node = node.parent();
    if (!node || node == element) break;
    node = node.next_sibling();
  }
  return fallback;
}

pugi::xml_node first_elem(std::initializer_list<pugi::xml_node> nodes) {
  for (const auto& node : nodes)
    if (node) return node;
  return pugi::xml_node();
}

std::optional<bool> xml_bool(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string text = trim_text(*value);
  if (text.empty()) return std::nullopt;
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return text == "yes" || text == "y" || text == "true" || text == "1";
}

}  // namespace tally_agent
