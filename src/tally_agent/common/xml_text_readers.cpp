// Tolerant readers of element text, numbers and flags in Tally's answers (the xml_text module).
#include <charconv>
#include <cmath>
#include <exception>

#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {
namespace {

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

// An element parsed with embedded character data (the answer parse) holds its first text in
// its own value; other text before the first child element stands in character-data children.
std::string own_text(const pugi::xml_node& element, bool& present) {
  std::string text(element.type() == pugi::node_element ? element.value() : "");
  present = !text.empty();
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

// The tag without its namespace prefix: Tally writes its own fields as "UDF:PAN".
std::string_view local_tag(std::string_view tag) {
  const auto colon = tag.rfind(':');
  return colon == std::string_view::npos ? tag : tag.substr(colon + 1);
}

}  // namespace

std::string safe_text(const pugi::xml_node& element, std::string_view fallback) {
  if (!element) return std::string(fallback);
  bool present = false;
  std::string text = own_text(element, present);
  if (!present) return std::string(fallback);
  return trim_text(text);
}

double safe_float(std::optional<std::string_view> value, double fallback) {
  if (!value || value->empty()) return fallback;
  std::string without_commas;
  without_commas.reserve(value->size());
  for (const char c : *value)
    if (c != ',') without_commas.push_back(c);
  const auto parsed = parse_finite(trim_text(without_commas));
  return parsed ? *parsed : fallback;
}

double safe_float(const pugi::xml_node& element, double fallback) {
  if (!element) return fallback;
  bool present = false;
  const std::string text = own_text(element, present);
  return safe_float(std::string_view(text), fallback);
}

std::int64_t safe_int(std::optional<std::string_view> value, std::int64_t fallback) {
  if (!value || value->empty()) return fallback;
  const auto parsed = parse_finite(trim_text(*value));
  if (!parsed) return fallback;
  const double truncated = std::trunc(*parsed);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return fallback;
  return static_cast<std::int64_t>(truncated);
}

std::int64_t safe_int(const pugi::xml_node& element, std::int64_t fallback) {
  if (!element) return fallback;
  bool present = false;
  const std::string text = own_text(element, present);
  return safe_int(std::string_view(text), fallback);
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
    if (child.type() != pugi::node_element || !iequals(child.name(), path)) continue;
    bool present = false;
    const std::string text = own_text(child, present);
    if (text.empty()) return fallback;
    return trim_text(text);
  }
  // Document order, the element itself first.
  const pugi::xml_node hit = walk_elements(element, [&](const pugi::xml_node& node) {
    bool present = false;
    return iequals(local_tag(node.name()), path) && !trim_text(own_text(node, present)).empty();
  });
  if (hit) {
    bool present = false;
    return trim_text(own_text(hit, present));
  }
  return fallback;
}

bool is_answer_header(const pugi::xml_node& element) {
  const std::string_view name(element.name());
  constexpr std::string_view kHeader = "CMPINFO";
  if (name.size() != kHeader.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kHeader[i]) return false;
  }
  return true;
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
